#pragma once
// The command-line commands: the dispatcher and its handlers.
//
// Every handler runs after the entry has fixed the run settings, set up the
// terminal and installed the interrupt handler. A failing command prints one
// red message and ends the process with status 1 (failCommand); a command
// that succeeds returns to the entry.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/identity.hpp"

namespace zuv41::cli {

// Runs one command: help, generate, identity, device, wallet, verify,
// validate. Any other name prints "❌ Unknown command: <name>", the usage
// screen, and ends the process with status 1. `args` is handed to the
// handlers that take it; none of them uses it.
void RunWithCommand(std::string_view command, std::span<const std::string> args);

void handleGenerate(std::span<const std::string> args);
void handleIdentity(std::span<const std::string> args);
void handleDevice(std::span<const std::string> args);
void handleWallet(std::span<const std::string> args);
// Checks a typed mnemonic: word count, words, and the BIP-39 checksum.
void handleVerify();
// Reports the size of the loaded mnemonic word list.
void handleValidate();
void help();

// The generation flows; 0 asks for the number first.
void handleUserGenerate(std::int64_t index);
void handleDeviceGenerate(std::int64_t deviceID);

// The result screens.
void displayUserIdentity(const core::YORVIdentity& identity);
void displayDeviceIdentity(const core::YORVIdentity& identity);

// Prints the message in red and a line break, flushes, and ends the process
// with status 1.
[[noreturn]] void failCommand(std::string_view message);

// The reading of a reply to a number prompt: the decimal integer, with an
// optional sign, that the reply starts with; nothing when it starts with
// something else or the number does not fit in 64 bits.
std::optional<std::int64_t> scanLeadingInteger(std::string_view reply);

// A number prompt's value: `defaultValue` for an empty reply, the leading
// integer of the reply when it has one, otherwise `before` (what the value
// held before the reply was read).
std::int64_t numberFromReply(std::string_view reply, std::int64_t defaultValue, std::int64_t before);

}  // namespace zuv41::cli
