/*
 * Holds the helpers both generation route sets share: word-count checks and messages, secret
 * extraction that wipes the parsed copy, a guard that wipes the raw request body, the success
 * audit record and the plain-text JSON reply.
 */
#include "web/generation/generation_support.hpp"

#include <limits>

#include <fmt/format.h>

#include "core/engine.hpp"
#include "crypto/secure.hpp"
#include "network/client_ip.hpp"

namespace zuv41::web::generation {

std::string wordCountRangeMessage() {
    return fmt::format("Word count must be between 1 and {}", core::kMaxWalletWords);
}

bool walletWordCountInRange(std::int64_t wordCount) {
    // Inclusive bounds: 0 fails, while 1 and kMaxWalletWords both pass.
    return wordCount >= 1 && wordCount <= core::kMaxWalletWords;
}

std::optional<int> narrowWordCount(std::int64_t wordCount) {
    // Any int64 outside int's range, such as 3000000000, gives nothing, so the cast below never
    // truncates.
    if (wordCount < std::numeric_limits<int>::min() || wordCount > std::numeric_limits<int>::max()) {
        return std::nullopt;
    }
    return static_cast<int>(wordCount);
}

std::string bip39WordCountMessage(std::int64_t wordCount) {
    return fmt::format("invalid BIP39 word count: {} (must be 12 or 24)", wordCount);
}

Result<std::string> takeSecretMember(Json& body, std::string_view name) {
    auto value = getString(body, name);
    // getString has already copied the text, so overwriting the member leaves the returned value
    // intact while the parsed body no longer holds the secret; a member of another kind is left
    // alone and getString's result is returned.
    if (const Json* member = findMember(body, name); member != nullptr && member->is_string()) {
        crypto::wipe(const_cast<Json*>(member)->get_ref<std::string&>());
    }
    return value;
}

// The request object itself is not const (the HTTP layer owns it and hands
// it to handlers by const reference), so writing to its body is sound.
WipeRequestBody::WipeRequestBody(const Request& req) noexcept
    : body_(const_cast<std::string&>(req.body)) {}

WipeRequestBody::~WipeRequestBody() { crypto::wipe(body_); }

void recordSuccess(const Server& server, const Request& req, std::string_view path) {
    if (const audit::Logger* logger = server.auditLogger(); logger != nullptr) {
        // Always logs POST and status 200, since the callers here call it only after a successful
        // POST.
        logger->LogAPIEvent(path, "POST", network::ExtractClientIP(peerAddress(req)), 200);
    }
}

void sendPlainJSON(Response& res, const Json& value) {
    res.status = 200;
    // The old Content-Type is removed first so the plain-text type set below is the only one.
    res.removeHeader("Content-Type");
    res.setContent(toJson(value) + "\n", "text/plain; charset=utf-8");
}

}  // namespace zuv41::web::generation
