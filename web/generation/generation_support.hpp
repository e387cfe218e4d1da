#pragma once
// Pieces the proof-based and the direct-secret generation routes share.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "web/http/request.hpp"

#include "web/http/json.hpp"
#include "web/http/server.hpp"

namespace zuv41::web::generation {

// The frame: requests, replies, routes, JSON, the Server.
using namespace http;

// The answer to a ZUV-41 wallet word count outside 1 to core::kMaxWalletWords.
[[nodiscard]] std::string wordCountRangeMessage();
[[nodiscard]] bool walletWordCountInRange(std::int64_t wordCount);

// The word count as the derivations take it, or nothing when it does not fit.
[[nodiscard]] std::optional<int> narrowWordCount(std::int64_t wordCount);

// The BIP-39 refusal of a count too large to hand to the derivation.
[[nodiscard]] std::string bip39WordCountMessage(std::int64_t wordCount);

// The text of a member of a request body; the member's copy inside the
// parsed body is overwritten (for secrets). The caller wipes the result.
[[nodiscard]] Result<std::string> takeSecretMember(Json& body, std::string_view name);

// Overwrites the raw body of the request with zeros when it goes out of
// scope: the body carried a secret, and nothing reads it after the handler.
class WipeRequestBody {
public:
    explicit WipeRequestBody(const Request& req) noexcept;
    ~WipeRequestBody();
    WipeRequestBody(const WipeRequestBody&) = delete;
    WipeRequestBody& operator=(const WipeRequestBody&) = delete;

private:
    std::string& body_;
};

// The API event of a successful POST to `path`, when the server has a logger.
void recordSuccess(const Server& server, const Request& req, std::string_view path);

// A JSON record written with status 200 as plain text: the routes of the
// older always-200 style send their replies, failures included, this way.
void sendPlainJSON(Response& res, const Json& value);

}  // namespace zuv41::web::generation
