/*
 * Serves the routes that take the master secret in the request body. Each handler first sets up
 * WipeRequestBody, which wipes the raw body on exit. It then fills a SecretRequest, whose
 * destructor wipes secret and passphrase, and calls admit. admit checks the method, the members,
 * the secret and, for wallets, the mode and word count, and answers any refusal itself. APIError
 * routes reply with real status codes, FailureRecord routes with 200 records through
 * sendPlainJSON, and a success calls recordSuccess. installSecretGenerationAPI binds all five
 * routes the same way.
 */
#include "web/generation/generation_secret.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/bip39.hpp"
#include "core/engine.hpp"
#include "core/identity.hpp"
#include "core/secret.hpp"
#include "crypto/secure.hpp"
#include "web/generation/generation_support.hpp"
#include "web/http/json.hpp"
#include "web/http/pending_limit.hpp"
#include "web/http/reply.hpp"

namespace zuv41::web::generation {
namespace {

// Inclusive bounds for identityIndex, checked in handleIdentity; the refusal text there spells out
// the same numbers, so both must change together.
constexpr std::int64_t kMinIdentityIndex = 1;
constexpr std::int64_t kMaxIdentityIndex = 9999999;
// The identity whose mnemonic /api/identity/mnemonic returns; the request carries no index of its
// own.
constexpr int kIdentityMnemonicIndex = 1;
// Passed as the last argument of DeriveWalletMnemonic for mode 0.
constexpr int kNoStretch = 0;

// A decoded request body. Secret and passphrase are wiped when it dies.
struct SecretRequest {
    std::string secret;
    std::string passphrase;
    std::int64_t mode = 0;
    std::int64_t wordCount = 0;
    std::int64_t identityIndex = 0;

    SecretRequest() = default;
    // Copying is deleted so no second copy of secret or passphrase can outlive the one this
    // destructor wipes; handlers fill a single instance in place through decode.
    SecretRequest(const SecretRequest&) = delete;
    SecretRequest& operator=(const SecretRequest&) = delete;
    ~SecretRequest() {
        crypto::wipe(secret);
        crypto::wipe(passphrase);
    }
};

enum class Members { Secret, Wallet, Identity };

// Reads the members the route's record has; nothing when the body is not
// a JSON object or a member has the wrong kind.
bool decode(const Request& req, Members members, SecretRequest& out) {
    auto body = parseObject(req.body);
    if (!body) return false;
    // Both secret members are taken before either is tested, so each one that is a string is wiped
    // inside the parsed body even when the other is missing.
    auto secret = takeSecretMember(*body, "secret");
    auto passphrase = takeSecretMember(*body, "passphrase");
    bool ok = secret && passphrase;
    // Moved in even when the other member failed, so whatever was taken is still wiped by the
    // SecretRequest destructor.
    if (secret) out.secret = std::move(*secret);
    if (passphrase) out.passphrase = std::move(*passphrase);
    if (members == Members::Wallet) {
        const auto mode = getInt(*body, "mode");
        const auto wordCount = getInt(*body, "wordCount");
        // ok carries the earlier result: a body with the secret but no passphrase gives false
        // whatever mode and wordCount hold, and out.mode stays 0.
        ok = ok && mode && wordCount;
        if (ok) {
            out.mode = *mode;
            out.wordCount = *wordCount;
        }
    } else if (members == Members::Identity) {
        const auto index = getInt(*body, "identityIndex");
        ok = ok && index;
        if (ok) out.identityIndex = *index;
    }
    return ok;
}

// The wallet of mode 0 (ZUV-41) or 1 (BIP-39); the mode is already checked.
Result<std::string> deriveWallet(const SecretRequest& request) {
    // Mode 1 counts are not range-checked in admit, so a value outside int, such as 5000000000,
    // ends here with the BIP39 message; counts that fit are left to DeriveBIP39Mnemonic to judge.
    const auto count = narrowWordCount(request.wordCount);
    if (!count) return std::unexpected(Error{bip39WordCountMessage(request.wordCount)});
    // After admit the mode is 0 or 1, so anything other than 0 takes the BIP39 path.
    if (request.mode == 0) {
        return core::DeriveWalletMnemonic(request.secret, request.passphrase, *count, kNoStretch);
    }
    return core::DeriveBIP39Mnemonic(request.secret, request.passphrase, *count);
}

std::string secretTooShortMessage() {
    return fmt::format("Secret must be at least {} characters", core::kMinSecretLength);
}

// WebResponse / BaseMnemonicResponse / IdentityResponse: `success`, then the
// optional members, each left out when empty.
Json failureRecord(std::string_view error) {
    // An empty error is left out: failureRecord("") gives {"success": false}.
    Json reply = Json::object();
    reply["success"] = false;
    if (!error.empty()) reply["error"] = error;
    return reply;
}

Json walletRecord(const std::string& mnemonic) {
    Json reply = Json::object();
    reply["success"] = true;
    if (!mnemonic.empty()) reply["result"] = mnemonic;
    return reply;
}

void wipeResult(Json& reply) {
    // reply["result"] was assigned from the mnemonic, so the record holds its own copy of the
    // words; this overwrites that copy once the reply has been sent.
    if (auto it = reply.find("result"); it != reply.end()) crypto::wipe(it->get_ref<std::string&>());
}

// The tail of the routes that answer one mnemonic in a plain record: the
// wallet record, or the failure record when the derivation failed; a
// success is recorded under `route`.
void replyWithMnemonic(const Server& server, const Request& req, Response& res, Result<std::string> mnemonic,
                       std::string_view route) {
    // A derivation failure still answers 200, as {"success": false, "error": message}.
    if (!mnemonic) {
        sendPlainJSON(res, failureRecord(mnemonic.error().message));
        return;
    }
    // Wipes the mnemonic when this function returns, after the reply has gone out and the record's
    // copy has been wiped.
    crypto::WipeOnExit wipeMnemonic(*mnemonic);
    Json reply = walletRecord(*mnemonic);
    sendPlainJSON(res, reply);
    wipeResult(reply);
    recordSuccess(server, req, route);
}

// How a route answers a request it refuses: the API error (status 400, 405
// for the method), or the failure record with status 200 (the plain-text 405
// for the method).
enum class Refusal { APIError, FailureRecord };

void refuse(Response& res, Refusal style, std::string_view message) {
    if (style == Refusal::APIError) {
        sendAPIError(res, message, 400);
    } else {
        sendPlainJSON(res, failureRecord(message));
    }
}

// The steps every route here starts with: the method, the body's members,
// the secret (its length for the API routes, the full check for the
// others) and, for a wallet, the mode and the word count. Answers the
// refusal itself and gives false then.
bool admit(const Request& req, Response& res, Members members, Refusal style, SecretRequest& out) {
    // A wrong method is the one refusal that never becomes a failure record; the FailureRecord
    // style answers it as a plain-text 405.
    if (req.method != "POST") {
        if (style == Refusal::APIError) {
            sendAPIError(res, "Method not allowed", 405);
        } else {
            sendTextError(res, "Method not allowed", 405);
        }
        return false;
    }
    if (!decode(req, members, out)) {
        refuse(res, style, "Invalid request");
        return false;
    }
    // API routes check only the length against kMinSecretLength; the other routes run
    // ValidateSecret, and its error message becomes the reply.
    if (style == Refusal::APIError) {
        if (out.secret.size() < core::kMinSecretLength) {
            refuse(res, style, secretTooShortMessage());
            return false;
        }
    } else if (auto valid = core::ValidateSecret(out.secret); !valid) {
        refuse(res, style, valid.error().message);
        return false;
    }
    if (members != Members::Wallet) return true;
    // The mode is checked only for wallet requests; the other member sets return true above.
    if (out.mode != 0 && out.mode != 1) {
        refuse(res, style, "Invalid mode");
        return false;
    }
    // Only mode 0 counts are range-checked here, e.g. 0 is refused; mode 1 counts go on to
    // deriveWallet.
    if (out.mode == 0 && !walletWordCountInRange(out.wordCount)) {
        refuse(res, style, wordCountRangeMessage());
        return false;
    }
    return true;
}

}  // namespace

void handleGetBaseMnemonic(const Server& server, MnemonicSessionStore& sessions, const Request& req,
                           Response& res) {
    // Constructed first, so the raw body is wiped on every return path, refusals included.
    const WipeRequestBody wipeBody(req);
    SecretRequest request;
    if (!admit(req, res, Members::Secret, Refusal::APIError, request)) return;
    auto mnemonic = core::DeriveBaseIdentityMnemonic(request.secret, request.passphrase);
    if (!mnemonic) {
        // A failed derivation is answered with status 500 and its message, unlike the 400 refusals
        // of admit.
        sendAPIError(res, mnemonic.error().message, 500);
        return;
    }
    crypto::WipeOnExit wipeMnemonic(*mnemonic);
    // The secret is wiped as soon as the derivation is done, before storing and replying; the
    // destructor wipes it again at exit.
    crypto::wipe(request.secret);

    // Entries are keyed by sessionKey, so requests with the same token query value, or all
    // requests without one, share one entry and the last store wins.
    if (!sessions.store(sessionKey(req), *mnemonic)) {
        sendAPIError(res, kTooManyPendingRequests, 503);
        return;
    }
    // The reply carries no mnemonic; it stays in the session for /api/identity/from-mnemonic.
    Json reply = Json::object();
    reply["success"] = true;
    sendAPIResponse(res, reply, 200);
    recordSuccess(server, req, "/api/get-base-mnemonic");
}

void handleServerGenerate(const Server& server, const Request& req, Response& res) {
    const WipeRequestBody wipeBody(req);
    SecretRequest request;
    if (!admit(req, res, Members::Wallet, Refusal::APIError, request)) return;
    auto mnemonic = deriveWallet(request);
    if (!mnemonic) {
        sendAPIError(res, mnemonic.error().message, 500);
        return;
    }
    crypto::WipeOnExit wipeMnemonic(*mnemonic);
    crypto::wipe(request.secret);

    Json reply = walletRecord(*mnemonic);
    // Marks the reply that carries the mnemonic; in this file it is set only here.
    res.sensitive = true;
    sendAPIResponse(res, reply, 200);
    wipeResult(reply);
    recordSuccess(server, req, "/api/server/generate");
}

void handleGenerate(const Server& server, const Request& req, Response& res) {
    const WipeRequestBody wipeBody(req);
    SecretRequest request;
    // Same checks and derivation as handleServerGenerate, but every outcome past the method check
    // is a 200 record.
    if (!admit(req, res, Members::Wallet, Refusal::FailureRecord, request)) return;
    replyWithMnemonic(server, req, res, deriveWallet(request), "/api/generate");
}

void handleIdentity(const Server& server, const Request& req, Response& res) {
    const WipeRequestBody wipeBody(req);
    SecretRequest request;
    if (!admit(req, res, Members::Identity, Refusal::FailureRecord, request)) return;
    // An index such as 0 or 10000000 is refused as a failure record before any derivation runs.
    if (request.identityIndex < kMinIdentityIndex || request.identityIndex > kMaxIdentityIndex) {
        sendPlainJSON(res, failureRecord("Identity index must be between 1 and 9999999"));
        return;
    }
    auto identity = core::DeriveYORVIdentity(request.secret, request.passphrase, request.identityIndex);
    if (!identity) {
        sendPlainJSON(res, failureRecord(identity.error().message));
        return;
    }
    Json record;
    // The identity type's to_json fills the record, which is then moved into the reply under
    // "identity".
    to_json(record, *identity);
    Json reply = Json::object();
    reply["success"] = true;
    reply["identity"] = std::move(record);
    sendPlainJSON(res, reply);
    recordSuccess(server, req, "/api/identity");
}

void handleIdentityMnemonic(const Server& server, const Request& req, Response& res) {
    const WipeRequestBody wipeBody(req);
    SecretRequest request;
    if (!admit(req, res, Members::Secret, Refusal::FailureRecord, request)) return;
    replyWithMnemonic(server, req, res,
                      core::DeriveIdentityMnemonic(request.secret, request.passphrase, kIdentityMnemonicIndex),
                      "/api/identity/mnemonic");
}

void installSecretGenerationAPI(Server& server) {
    // The lambdas capture api and sessions by reference; sessions is the never-destroyed store
    // returned by mnemonicSessions.
    const Server& api = server;
    MnemonicSessionStore& sessions = mnemonicSessions();
    // Every route here runs Argon2id: on the compute pool.
    server.handle("/api/get-base-mnemonic",
                  onComputePool(api.requireToken([&api, &sessions](const Request& req, Response& res) {
                      handleGetBaseMnemonic(api, sessions, req, res);
                  })));
    // bind wraps each three-argument handler identically; /api/get-base-mnemonic is bound by hand
    // above because its handler also takes the session store.
    auto bind = [&](std::string path, void (*handler)(const Server&, const Request&, Response&)) {
        server.handle(std::move(path), onComputePool(api.requireToken([&api, handler](const Request& req,
                                                                                      Response& res) {
                          handler(api, req, res);
                      })));
    };
    bind("/api/server/generate", handleServerGenerate);
    bind("/api/generate", handleGenerate);
    bind("/api/identity", handleIdentity);
    bind("/api/identity/mnemonic", handleIdentityMnemonic);
}

}  // namespace zuv41::web::generation
