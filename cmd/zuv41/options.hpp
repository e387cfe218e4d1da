#pragma once
// The entry's options and their parser.
//
// An option is written with one or two leading dashes; its value follows
// "=" in the same argument or comes as the next argument. Boolean options
// take no value or an explicit "=true"/"=false". Parsing stops at the first
// argument that does not begin with a dash (a lone "-" included) or after a
// lone "--"; what is left is the command and its arguments.
#include <chrono>
#include <cstdint>
#include <expected>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/zuv41/identity_flag.hpp"

namespace zuv41::entry {

struct Options {
    std::string mode = "zuv41";
    IdentityFlag identity;
    std::int64_t words = 0;
    std::string passphrase;  // accepted for compatibility; never used
    std::int64_t stretch = 0;
    bool debug = false;
    std::string web;
    bool trustProxy = false;
    std::string externalURL;
    std::string listen;
    bool version = false;
    bool dev = false;
    std::chrono::nanoseconds verifyInterval = std::chrono::hours(1);

    Options() = default;
    Options(const Options&) = default;
    Options(Options&&) = default;
    Options& operator=(const Options&) = default;
    Options& operator=(Options&&) = default;
    ~Options();  // wipes the passphrase
};

struct ParsedOptions {
    Options options;
    std::vector<std::string> command;  // the command and its arguments; may be empty
};

// The parser has already printed what there is to say; the caller exits
// with this status (2 after an error, 0 after a help request).
struct ParseExit {
    int status;
};

// Parses the arguments after the program name. Errors and the help summary
// go to `err`.
std::expected<ParsedOptions, ParseExit> parseOptions(std::span<const std::string> args, std::ostream& err);

// The summary of all options with their help texts and defaults.
void printOptionSummary(std::ostream& out);

}  // namespace zuv41::entry
