/*
 * Runs each fuzz input through one reader of outside data and checks, with require, rules that
 * must hold for every input: round trips through the matching writer, bounds on parsed values and
 * how the router redirects. Inputs are raw bytes viewed as text; some entries split them at NUL
 * bytes into arguments, or into a template and a value. A broken rule prints its name and aborts,
 * so the fuzzer keeps the input. The entries keep no state between calls, except the router in
 * fuzzCleanPath, which is built on first use.
 */
#include "fuzz/entries.hpp"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/zuv41/option_values.hpp"
#include "cmd/zuv41/options.hpp"
#include "core/identity_store.hpp"
#include "fuzz/check.hpp"
#include "web/http/json.hpp"
#include "web/http/request.hpp"
#include "web/http/router.hpp"
#include "web/http/template.hpp"
#include "web/registration/token_database.hpp"

namespace zuv41::fuzz {
namespace {

std::string_view asText(Input input) {
    return {reinterpret_cast<const char*>(input.data()), input.size()};
}

// How deep arrays and objects nest in a value (a scalar is 0).
std::size_t depthOf(const web::http::Json& value) {
    // Counts containers only: [[1]] is 2, {} is 1 and 5 is 0.
    std::size_t deepest = 0;
    if (value.is_array() || value.is_object()) {
        for (const auto& item : value) deepest = std::max(deepest, depthOf(item));
        return deepest + 1;
    }
    return 0;
}

// The pieces of `text` between NUL bytes, at most `most` of them.
std::vector<std::string> splitAtNul(std::string_view text, std::size_t most) {
    std::vector<std::string> pieces;
    // A trailing NUL yields a last empty piece, so "a\0b\0" gives "a", "b" and ""; pieces beyond
    // most are dropped.
    while (pieces.size() < most) {
        const auto nul = text.find('\0');
        pieces.emplace_back(text.substr(0, nul));
        if (nul == std::string_view::npos) break;
        text.remove_prefix(nul + 1);
    }
    return pieces;
}

}  // namespace

void require(bool holds, std::string_view rule) {
    if (holds) return;
    std::fprintf(stderr, "fuzz: %.*s broken\n", static_cast<int>(rule.size()), rule.data());
    // The process aborts rather than returning, so the fuzzer stops on this input and records it.
    std::abort();
}

void fuzzJson(Input input) {
    const std::string_view text = asText(input);
    auto value = web::http::parseJson(text);
    auto object = web::http::parseObject(text);
    // Both readers see the same text, so a disagreement in either direction breaks the rule.
    require(object.has_value() == (value && (value->is_object() || value->is_null())),
            "parseObject accepts exactly the objects and null parseJson reads");
    if (!value) return;
    require(depthOf(*value) <= web::http::kMaxJsonDepth, "nesting within the depth bound");

    // What we write reads back, and writes the same again.
    for (const std::string& written : {web::http::toJson(*value), web::http::toJsonPretty(*value)}) {
        auto again = web::http::parseJson(written);
        require(again.has_value(), "written JSON reads back");
        // The comparison uses the compact form, so the pretty output only has to read back to the
        // same value, not to the same text.
        require(web::http::toJson(*again) == web::http::toJson(*value), "written JSON reads back the same");
    }

    if (!object) return;
    // The names mix case, a non-ASCII letter and the empty name. When findMember returns a member
    // that the exact contains lookup misses, the loop must find that very member by address, under
    // a name that memberNameMatches accepts. The getters that follow run only to be exercised;
    // their results are discarded.
    for (const std::string_view name : {"code", "Code", "ſ", "k", "token", ""}) {
        const web::http::Json* found = web::http::findMember(*object, name);
        if (found != nullptr && !object->contains(name)) {
            bool matches = false;
            for (auto it = object->begin(); it != object->end(); ++it) {
                matches = matches || (&*it == found && web::http::memberNameMatches(it.key(), name));
            }
            require(matches, "findMember gives a member whose name matches");
        }
        (void)web::http::getString(*object, name);
        (void)web::http::getInt(*object, name);
        (void)web::http::getBool(*object, name);
        (void)web::http::getBytes(*object, name);
        (void)web::http::getStringList(*object, name);
    }
}

void fuzzCleanPath(Input input) {
    // Built once for all inputs; each handler just answers 204, since only the routing and
    // redirect decisions of admit are checked.
    static const web::http::Router router = [] {
        web::http::Router r;
        for (const char* pattern : {"/", "/health", "/verify/", "/api/auth/init", "/api/identity/", "/static/"}) {
            r.handle(pattern, [](const web::http::Request&, web::http::Response& res) { res.status = 204; });
        }
        return r;
    }();

    const std::string_view path = asText(input);
    const std::string clean = web::http::cleanPath(path);
    require(clean.starts_with('/'), "a clean path starts with /");
    require(clean.find("//") == std::string::npos, "a clean path has no empty segment");
    require(clean.find("/./") == std::string::npos && clean.find("/../") == std::string::npos &&
                !clean.ends_with("/.") && !clean.ends_with("/.."),
            "a clean path has no dot segment");
    require(web::http::cleanPath(clean) == clean, "cleaning is idempotent");
    // Decoding must undo escaping, so escaping loses or alters no character of a clean path.
    require(web::http::decodeURL(web::http::escapePath(clean), false) == clean, "an escaped path decodes to itself");

    // The input as a request target: one redirect at most leads to a path
    // the router serves or refuses, never to another redirect.
    web::http::Request req;
    req.method = "GET";
    req.target = std::string(path);
    req.parseTarget();
    web::http::Response res;
    const web::http::Route* route = router.admit(req, res);
    // A null route with status 301 is the redirect case; any other outcome means the router served
    // or refused the request, and needs no follow-up.
    if (route == nullptr && res.status == 301) {
        const std::string location = res.header("Location");
        require(location.starts_with('/'), "a redirect stays on this server");
        web::http::Request next;
        next.method = "GET";
        next.target = location;
        next.parseTarget();
        web::http::Response again;
        (void)router.admit(next, again);
        require(again.status != 301, "a redirect leads to no further redirect");
        // rawQuery reads the raw targets, so the redirect must carry the query text as it was
        // sent.
        require(web::http::rawQuery(next.target) == web::http::rawQuery(req.target), "a redirect keeps the query");
    }
}

void fuzzOptions(Input input) {
    // At most 64 arguments; anything after the 64th piece is ignored.
    const std::vector<std::string> args = splitAtNul(asText(input), 64);
    for (const std::string& arg : args) {
        // Each argument is also tried on its own as an integer, an interval and a boolean,
        // whatever its place in the command line.
        if (auto n = entry::readInteger(arg)) {
            auto back = entry::readInteger(std::to_string(*n));
            require(back && *back == *n, "an integer reads back from its decimal form");
        }
        if (auto interval = entry::readInterval(arg)) {
            require(entry::readInterval(entry::formatInterval(*interval)) == interval,
                    "an interval reads back from its written form");
        }
        (void)entry::readBoolean(arg);
    }
    std::ostringstream err;
    auto parsed = entry::parseOptions(args, err);
    if (!parsed) {
        // Status is the exit status of the refusal; only 0 and 2 are allowed.
        require(parsed.error().status == 0 || parsed.error().status == 2, "a refusal exits with 0 or 2");
        return;
    }
    const entry::Options& options = parsed->options;
    // This runs only when an identity was given: setting a fresh flag from its String form must
    // give the same Type and Value.
    if (options.identity.given()) {
        entry::IdentityFlag again;
        require(again.Set(options.identity.String()).has_value() && again.Type == options.identity.Type &&
                    again.Value == options.identity.Value,
                "an identity reads back from its written form");
    }
    require(entry::readInterval(entry::formatInterval(options.verifyInterval)) == options.verifyInterval,
            "the verify interval reads back from its written form");
    require(parsed->command.size() <= args.size(), "the command is taken from the arguments");
}

void fuzzTemplate(Input input) {
    const std::string_view text = asText(input);
    const auto nul = text.find('\0');
    const std::string_view source = text.substr(0, nul);
    // Everything after the first NUL is the value. The suffix adds markup characters to every
    // value, so escaping is tested even for an input with no NUL.
    const std::string value = std::string(nul == std::string_view::npos ? "" : text.substr(nul + 1)) + "<zq\"'&";

    auto parsed = web::http::Template::parse("fuzz", source);
    if (!parsed) return;
    // Every name after a "." may be a field: all of them get the value.
    web::http::TemplateData data;
    // Collects each run of letters, digits and underscores that follows a '.', so "{{.a_1}}" gives
    // the field a_1.
    for (std::size_t i = 0; i < source.size(); ++i) {
        if (source[i] != '.') continue;
        std::size_t end = i + 1;
        while (end < source.size() && (std::isalnum(static_cast<unsigned char>(source[end])) || source[end] == '_')) {
            ++end;
        }
        if (end > i + 1) data.emplace(std::string(source.substr(i + 1, end - i - 1)), value);
    }
    auto page = parsed->render(data);
    require(page.has_value(), "a template renders once every field has a value");
    // The source may spell "<zq" itself, so the tag check runs only when zq is absent from the
    // template.
    if (source.find("zq") == std::string_view::npos) {
        require(page->find("<zq") == std::string::npos, "an inserted value never opens a tag");
    }
}

void fuzzIdentityFile(Input input) {
    const std::string_view text = asText(input);
    // The same text is tried as an envelope and as identity JSON, and each reader that accepts it
    // must round-trip.
    if (auto file = core::parseEncryptedFile(text)) {
        auto again = core::parseEncryptedFile(core::encodeEncryptedFile(*file));
        require(again.has_value() && *again == *file, "an envelope reads back as written");
    }
    if (auto identity = core::parseIdentity(text)) {
        nlohmann::json j;
        to_json(j, *identity);
        // The dump is compact and keeps non-ASCII characters unescaped; invalid UTF-8 in strings
        // is replaced, so dump does not throw.
        auto again = core::parseIdentity(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        require(again.has_value() && *again == *identity, "an identity reads back as written");
    }
}

void fuzzTokenFile(Input input) {
    auto database = web::registration::parseTokenDatabase(asText(input));
    if (!database) return;
    // The first written text is the reference: parsing it and writing it again must give it back
    // byte for byte, and the records must match the first parse.
    const std::string written = web::registration::encodeTokenDatabase(*database);
    auto again = web::registration::parseTokenDatabase(written);
    require(again.has_value(), "a token file reads back as written");
    require(web::registration::encodeTokenDatabase(*again) == written, "a token file writes back the same");
    require(again->Servers == database->Servers && again->BootstrapTokens == database->BootstrapTokens,
            "a token file reads back the same records");
}

}  // namespace zuv41::fuzz
