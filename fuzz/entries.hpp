#pragma once
// The fuzz entry points: each takes one input and runs it through one
// reader of outside data, checking what must hold for every input; a broken
// rule aborts with a line on the error stream, which the fuzzer reports as a
// finding. The libFuzzer targets (fuzz/targets) and the corpus replay test
// (tests/fuzz) call the same functions.
#include <cstdint>
#include <span>
#include <string_view>

namespace zuv41::fuzz {

using Input = std::span<const std::uint8_t>;

// The access token of the server the whole-request entry serves from; the
// seeds that pass the token guard carry it as X-Access-Token or ?token=.
inline constexpr std::string_view kFuzzToken = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// The JSON layer: parse, the depth bound, writing back and the member readers.
void fuzzJson(Input input);
// The router's path cleaning and redirects, the input being a request target.
void fuzzCleanPath(Input input);
// The command-line options: arguments separated by NUL bytes.
void fuzzOptions(Input input);
// The template engine: the template, a NUL byte, then the value every field
// is rendered with.
void fuzzTemplate(Input input);
// The identity store's envelope and the decrypted identity JSON.
void fuzzIdentityFile(Input input);
// The token database file.
void fuzzTokenFile(Input input);
// Raw bytes as one connection's requests through the transport's parser, the
// router and the token guard to the handlers of a real server.
void fuzzRequest(Input input);

}  // namespace zuv41::fuzz
