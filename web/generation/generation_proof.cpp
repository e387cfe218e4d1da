/*
 * Three token-guarded POST endpoints that turn a client-made 64-character hex proof into mnemonic
 * material. generate-with-proof returns a mnemonic in one of two word rules.
 * get-base-mnemonic-with-proof derives a nine-word mnemonic and stores it under the request's
 * session key, answering only success. identity/from-mnemonic later loads that stored mnemonic and
 * derives an identity at an index, so the base mnemonic must be stored first for the same session.
 * Bodies, proofs, mnemonics and word lists are wiped through scope guards before the handlers
 * return.
 */
#include "web/generation/generation_proof.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/bip39.hpp"
#include "core/entropy_mnemonic.hpp"
#include "core/identity.hpp"
#include "crypto/secure.hpp"
#include "crypto/text.hpp"
#include "web/generation/generation_support.hpp"
#include "web/http/json.hpp"
#include "web/http/reply.hpp"

namespace zuv41::web::generation {
namespace {

// 64 hex digits decode to the 32 bytes the proof stands for.
constexpr std::size_t kProofHexLength = 64;
constexpr int kBaseMnemonicWords = 9;
constexpr std::int64_t kMinIndex = 1;
// Must match the range named in the refusal text of handleIdentityFromMnemonic.
constexpr std::int64_t kMaxIndex = 9999999;

// The proof's 32 bytes, or the error text of the first check it fails.
Result<crypto::SecureBytes> proofBytes(const std::string& proof) {
    // Checks run in order: empty, then length, then hex, so a 63-character proof is refused as
    // "Invalid proof length" even if it holds non-hex digits.
    if (proof.empty()) return fail("Proof required");
    if (proof.size() != kProofHexLength) return fail("Invalid proof length");
    auto bytes = crypto::hexDecode(proof);
    if (!bytes) return fail("Invalid proof format");
    // The decoded buffer is adopted, so the entropy lives only in wiped-on-release storage.
    return crypto::SecureBytes::adopt(std::move(*bytes));
}

// The words of a text split at runs of white space.
std::vector<std::string> splitFields(std::string_view text) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto start = text.find_first_not_of(" \t\n\v\f\r", i);
        if (start == std::string_view::npos) break;
        auto end = text.find_first_of(" \t\n\v\f\r", start);
        if (end == std::string_view::npos) end = text.size();
        words.emplace_back(text.substr(start, end - start));
        i = end;
    }
    return words;
}

void wipeWords(std::vector<std::string>& words) {
    for (auto& word : words) crypto::wipe(word);
}

// Returns true after it has already answered 405, so callers just return.
bool refuseMethod(const Request& req, Response& res) {
    if (req.method == "POST") return false;
    sendAPIError(res, "Method not allowed", 405);
    return true;
}

}  // namespace

void handleGenerateWithProof(const Server& server, const Request& req, Response& res) {
    if (refuseMethod(req, res)) return;
    // The body is wiped when the handler returns on any path.
    const WipeRequestBody wipeBody(req);

    auto body = parseObject(req.body);
    if (!body) {
        sendAPIError(res, "Invalid request", 400);
        return;
    }
    auto proof = takeSecretMember(*body, "proof");
    std::optional<crypto::WipeOnExit> wipeProof;
    // The guard is set only when the proof was found; otherwise there is nothing to wipe.
    if (proof) wipeProof.emplace(*proof);
    const auto mode = getInt(*body, "mode");
    const auto wordCount = getInt(*body, "wordCount");
    // A missing proof, mode or wordCount all get the same 400 text.
    if (!proof || !mode || !wordCount) {
        sendAPIError(res, "Invalid request", 400);
        return;
    }

    auto entropy = proofBytes(*proof);
    if (!entropy) {
        sendAPIError(res, entropy.error().message, 400);
        return;
    }
    if (*mode != 0 && *mode != 1) {
        sendAPIError(res, "Invalid mode", 400);
        return;
    }
    // The word rule takes any count; counts it cannot sensibly serve are
    // refused before anything is derived.
    if (*mode == 0 && !walletWordCountInRange(*wordCount)) {
        sendAPIError(res, wordCountRangeMessage(), 400);
        return;
    }

    Result<std::string> mnemonic;
    // A count that does not narrow is answered 500 with the BIP39 word-count message, in both
    // modes.
    if (const auto count = narrowWordCount(*wordCount); !count) {
        mnemonic = std::unexpected(Error{bip39WordCountMessage(*wordCount)});
    } else if (*mode == 0) {
        mnemonic = core::DeriveMnemonicFromEntropy(*entropy, *count);
    } else {
        mnemonic = core::DeriveBIP39MnemonicFromEntropy(*entropy, *count);
    }
    if (!mnemonic) {
        sendAPIError(res, mnemonic.error().message, 500);
        return;
    }
    crypto::WipeOnExit wipeMnemonic(*mnemonic);

    Json reply = Json::object();
    reply["result"] = *mnemonic;
    reply["success"] = true;
    sendAPIResponse(res, reply, 200);
    // The reply holds its own copy of the mnemonic, which is wiped after it has been sent.
    crypto::wipe(reply["result"].get_ref<std::string&>());
    recordSuccess(server, req, "/api/generate-with-proof");
}

void handleGetBaseMnemonicWithProof(const Server& server, MnemonicSessionStore& sessions,
                                    const Request& req, Response& res) {
    if (refuseMethod(req, res)) return;
    const WipeRequestBody wipeBody(req);

    auto body = parseObject(req.body);
    if (!body) {
        sendAPIError(res, "Invalid request", 400);
        return;
    }
    auto proof = takeSecretMember(*body, "proof");
    if (!proof) {
        sendAPIError(res, "Invalid request", 400);
        return;
    }
    crypto::WipeOnExit wipeProof(*proof);

    auto entropy = proofBytes(*proof);
    if (!entropy) {
        sendAPIError(res, entropy.error().message, 400);
        return;
    }
    auto mnemonic = core::DeriveMnemonicFromEntropy(*entropy, kBaseMnemonicWords);
    if (!mnemonic) {
        sendAPIError(res, mnemonic.error().message, 500);
        return;
    }
    crypto::WipeOnExit wipeMnemonic(*mnemonic);

    // Only the store keeps the mnemonic; the reply carries success alone.
    sessions.store(sessionKey(req), *mnemonic);
    Json reply = Json::object();
    reply["success"] = true;
    sendAPIResponse(res, reply, 200);
    recordSuccess(server, req, "/api/get-base-mnemonic-with-proof");
}

void handleIdentityFromMnemonic(const Server& server, const MnemonicSessionStore& sessions,
                                const Request& req, Response& res) {
    if (refuseMethod(req, res)) return;

    auto body = parseObject(req.body);
    // A parse failure is carried in as the index's error, so both cases get the same 400.
    const auto index = body ? getInt(*body, "index") : Result<std::int64_t>(std::unexpected(body.error()));
    if (!index) {
        sendAPIError(res, "Invalid request", 400);
        return;
    }

    // With no stored mnemonic for this session the answer is 401, telling the client to
    // regenerate.
    auto mnemonic = sessions.load(sessionKey(req));
    if (!mnemonic) {
        sendAPIError(res, "Session expired - please regenerate identity", 401);
        return;
    }
    crypto::WipeOnExit wipeMnemonic(*mnemonic);
    std::vector<std::string> words = splitFields(*mnemonic);
    // The guard wipes the split word copies on every return below.
    struct WipeWords {
        std::vector<std::string>& words;
        ~WipeWords() { wipeWords(words); }
    } wipeAll{words};
    // The stored mnemonic must split into exactly nine words; anything else is a server-side 500.
    if (words.size() != static_cast<std::size_t>(kBaseMnemonicWords)) {
        sendAPIError(res, "Stored mnemonic is invalid", 500);
        return;
    }
    // The index is range-checked only after the session and stored-word checks have passed.
    if (*index < kMinIndex || *index > kMaxIndex) {
        sendAPIError(res, "Index must be between 1 and 9999999", 400);
        return;
    }

    auto identity = core::DeriveIdentityFromMnemonic(words, *index);
    if (!identity) {
        sendAPIError(res, identity.error().message, 500);
        return;
    }
    Json record;
    to_json(record, *identity);
    Json reply = Json::object();
    reply["identity"] = std::move(record);
    reply["success"] = true;
    sendAPIResponse(res, reply, 200);
    recordSuccess(server, req, "/api/identity/from-mnemonic");
}

void installProofGenerationAPI(Server& server) {
    // The lambdas capture api and sessions by reference, so the Server and the session store must
    // outlive the routes.
    const Server& api = server;
    MnemonicSessionStore& sessions = mnemonicSessions();
    server.handle("/api/generate-with-proof",
                  api.requireToken([&api](const Request& req, Response& res) {
                      handleGenerateWithProof(api, req, res);
                  }));
    server.handle("/api/get-base-mnemonic-with-proof",
                  api.requireToken([&api, &sessions](const Request& req, Response& res) {
                      handleGetBaseMnemonicWithProof(api, sessions, req, res);
                  }));
    server.handle("/api/identity/from-mnemonic",
                  api.requireToken([&api, &sessions](const Request& req, Response& res) {
                      handleIdentityFromMnemonic(api, sessions, req, res);
                  }));
}

}  // namespace zuv41::web::generation
