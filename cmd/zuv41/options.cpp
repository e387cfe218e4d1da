/*
 * Defines the entry's command-line options as one table of name, member pointer and help text, and
 * drives both parsing and the usage summary from it. Each entry's Field variant records which
 * Options member it writes, and std::visit over that variant picks the handling by the member's
 * type. Text is stored as given, integers and intervals go through the option_values readers, and
 * identities go through IdentityFlag::Set. parseOptions walks the arguments from the front into a
 * default-constructed Options, handling booleans itself before assign is reached. On any error it
 * writes one line plus the summary to the error stream and returns status 2.
 */
#include "cmd/zuv41/options.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "cmd/zuv41/option_values.hpp"
#include "crypto/secure.hpp"

namespace zuv41::entry {

// Each Options object, copies included, wipes its own passphrase when destroyed.
Options::~Options() { crypto::wipe(passphrase); }

namespace {

using Field = std::variant<std::string Options::*, std::int64_t Options::*, bool Options::*,
                           std::chrono::nanoseconds Options::*, IdentityFlag Options::*>;

struct OptionSpec {
    std::string_view name;
    Field field;
    std::string_view help;
};

// Names are stored without dashes and matched exactly. The table order is the order of the
// summary, and the array size must equal the number of entries.
const std::array<OptionSpec, 13> kOptions{{
    {"mode", &Options::mode, "Generation mode: zuv41 or bip39"},
    {"identity", &Options::identity, "Identity in format: user <1-999> or device <1000-9999999>"},
    {"words", &Options::words, "Word count for wallet"},
    {"passphrase", &Options::passphrase, "Passphrase for wallet/identity generation (CLI mode only)"},
    {"stretch", &Options::stretch, "Extra stretching factor for ZUV-41"},
    {"debug", &Options::debug, "Enable debug output"},
    {"web", &Options::web, "Web server mode: internal (local) or external (all interfaces)"},
    {"trust-proxy", &Options::trustProxy, "Trust reverse proxy"},
    {"external-url", &Options::externalURL,
     "External URL when behind reverse proxy e.g., https://zuv41.example.com"},
    {"listen", &Options::listen, "Custom listen address"},
    {"version", &Options::version, "Show version"},
    {"dev", &Options::dev, "Development mode - serve frontend from disk"},
    {"verify-interval", &Options::verifyInterval, "Wordlist re-verification interval"},
}};

const OptionSpec* findOption(std::string_view name) {
    // Linear search projecting on the name; the first matching entry wins.
    auto it = std::ranges::find(kOptions, name, &OptionSpec::name);
    return it == kOptions.end() ? nullptr : &*it;
}

// The text in double quotes, with backslash escapes for quotes, backslashes
// and control characters.
std::string quotedText(std::string_view text) {
    // Used for error messages and defaults so that control characters print visibly: byte 0x01
    // becomes \x01. Bytes of 0x80 and above pass unchanged, so UTF-8 text survives, and the
    // unsigned cast makes them compare as 128..255 rather than as negative values.
    std::string out = "\"";
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (u < 0x20 || u == 0x7f) {
                    out += fmt::format("\\x{:02x}", u);
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

// What the summary writes after the option name for its value.
std::string_view placeholder(const Field& field) {
    // The value type is deduced from the Options member the pointer names, so each of the five
    // alternatives selects one fixed placeholder.
    return std::visit(
        [](auto member) -> std::string_view {
            using T = std::remove_cvref_t<decltype(std::declval<Options>().*member)>;
            if constexpr (std::is_same_v<T, std::string>) return " text";
            if constexpr (std::is_same_v<T, std::int64_t>) return " n";
            if constexpr (std::is_same_v<T, bool>) return "";
            if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) return " interval";
            if constexpr (std::is_same_v<T, IdentityFlag>) return " \"type number\"";
        },
        field);
}

// " (default ...)" for an option whose default is not the empty value.
std::string defaultNote(const Field& field, const Options& defaults) {
    return std::visit(
        [&](auto member) -> std::string {
            // Only an empty string, zero, false, a zero interval or an identity that was not given
            // produce no note. With the shown defaults, "mode" shows (default "zuv41") and
            // "verify-interval" shows (default 1h0m0s).
            const auto& value = defaults.*member;
            using T = std::remove_cvref_t<decltype(value)>;
            if constexpr (std::is_same_v<T, std::string>) {
                return value.empty() ? "" : fmt::format(" (default {})", quotedText(value));
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                return value == 0 ? "" : fmt::format(" (default {})", value);
            } else if constexpr (std::is_same_v<T, bool>) {
                return value ? " (default true)" : "";
            } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
                return value.count() == 0 ? "" : fmt::format(" (default {})", formatInterval(value));
            } else {
                return value.given() ? fmt::format(" (default {})", quotedText(value.String())) : "";
            }
        },
        field);
}

// Stores a value into a non-boolean option; the error is the text after
// "invalid value ... for option --name: ".
Status assign(Options& options, const Field& field, std::string_view value) {
    return std::visit(
        [&](auto member) -> Status {
            auto& target = options.*member;
            using T = std::remove_cvref_t<decltype(target)>;
            if constexpr (std::is_same_v<T, std::string>) {
                target.assign(value);
                return {};
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                auto number = readInteger(value);
                if (!number) {
                    // The two IntegerError kinds become the two message texts.
                    return fail("{}", number.error().kind == IntegerError::Range ? "value out of range" : "parse error");
                }
                target = *number;
                return {};
            } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
                auto interval = readInterval(value);
                if (!interval) return fail("parse error");
                // A periodic task needs a positive period.
                if (interval->count() <= 0) return fail("interval must be positive");
                target = *interval;
                return {};
            } else if constexpr (std::is_same_v<T, IdentityFlag>) {
                return target.Set(value);
            } else {
                static_assert(std::is_same_v<T, bool>);
                // parseOptions diverts booleans before calling assign. If a new Field type is
                // added without its own branch, it lands here and the static_assert stops
                // compilation.
                return fail("boolean options are set elsewhere");
            }
        },
        field);
}

}  // namespace

void printOptionSummary(std::ostream& out) {
    // A default-constructed Options supplies the values shown by defaultNote.
    const Options defaults;
    std::size_t width = 0;
    for (const auto& opt : kOptions) {
        // Left column width: "--", the name and the placeholder, sized to the longest entry.
        width = std::max(width, 2 + opt.name.size() + placeholder(opt.field).size());
    }
    out << "Usage: zuv41 [options] <command> [arguments]\n"
        << "\n"
        << "Options (one or two leading dashes; a value after \"=\" or as the next argument):\n";
    for (const auto& opt : kOptions) {
        std::string left = fmt::format("--{}{}", opt.name, placeholder(opt.field));
        // The nested width argument left-aligns every option column to the same width.
        out << fmt::format("  {:<{}}  {}{}\n", left, width, opt.help, defaultNote(opt.field, defaults));
    }
}

std::expected<ParsedOptions, ParseExit> parseOptions(std::span<const std::string> args, std::ostream& err) {
    // Every parse error takes this path: the one-line message, then the full summary, then exit
    // status 2.
    auto refuse = [&](std::string_view line) {
        err << line << '\n';
        printOptionSummary(err);
        return std::unexpected(ParseExit{2});
    };

    ParsedOptions parsed;
    std::size_t next = 0;
    while (next < args.size()) {
        std::string_view arg = args[next];
        // The stopping argument is not consumed, so it becomes the first word of the command.
        if (arg.size() < 2 || arg.front() != '-') break;  // the command (a lone "-" included)
        ++next;
        std::string_view name = arg.substr(1);
        // Accepts both "-name" and "--name". For "--", next has already advanced, so the marker
        // itself is dropped.
        if (name.front() == '-') {
            name.remove_prefix(1);
            if (name.empty()) break;  // "--" ends the options and is dropped
        }
        // Rejects forms such as "---x", "-=v" and "--=v".
        if (name.empty() || name.front() == '-' || name.front() == '=') {
            return refuse(fmt::format("bad option syntax: {}", arg));
        }

        std::optional<std::string_view> value;
        // Splits at the first "=": "--listen=a=b" gives the value "a=b". "--mode=" gives an empty
        // value, which still counts as given.
        if (auto eq = name.find('='); eq != std::string_view::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }

        const OptionSpec* opt = findOption(name);
        if (opt == nullptr) {
            // help and h are checked only after a table lookup fails. Printing the summary then
            // ends parsing with status 0.
            if (name == "help" || name == "h") {
                printOptionSummary(err);
                return std::unexpected(ParseExit{0});
            }
            return refuse(fmt::format("unknown option: --{}", name));
        }

        // "--debug false" leaves debug true, and "false" becomes the command.
        if (auto flag = std::get_if<bool Options::*>(&opt->field)) {
            // A boolean never takes the next argument as its value.
            bool on = true;
            if (value) {
                auto read = readBoolean(*value);
                if (!read) return refuse(fmt::format("invalid boolean value {} for -{}: parse error", quotedText(*value), name));
                on = *read;
            }
            // A repeated option overwrites the earlier value; the same holds for text, integers
            // and intervals in assign.
            parsed.options.**flag = on;
            continue;
        }

        if (!value) {
            // The next argument is taken even if it starts with a dash: "--listen --debug" stores
            // "--debug" as listen.
            if (next >= args.size()) return refuse(fmt::format("option needs a value: --{}", name));
            value = args[next++];
        }
        if (auto st = assign(parsed.options, opt->field, *value); !st) {
            return refuse(fmt::format("invalid value {} for option --{}: {}", quotedText(*value), name, st.error().message));
        }
    }
    // Everything from the stopping point on is copied; the command is empty when the options used
    // up every argument.
    parsed.command.assign(args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
    return parsed;
}

}  // namespace zuv41::entry
