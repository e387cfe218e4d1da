// The direct-secret generation routes over real HTTP on 127.0.0.1: both
// reply styles, their checks in order, results against the derivation core,
// the wipe of the request's secret, and concurrent memory-hard requests
// under a small memory budget.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "audit/logger.hpp"
#include "core/bip39.hpp"
#include "core/constants.hpp"
#include "core/engine.hpp"
#include "core/entropy_mnemonic.hpp"
#include "core/identity.hpp"
#include "crypto/kdf.hpp"
#include "crypto/memory_budget.hpp"
#include "crypto/text.hpp"
#include "tests/web/frame_support.hpp"
#include "tests/web/generation/generation_client.hpp"
#include "web/generation/generation_secret.hpp"
#include "web/generation/mnemonic_sessions.hpp"

namespace zuv41::web::generation {
namespace {

using testing::call;
using testing::errorJson;
using testing::post;
using testing::Reply;
using testing::RunningServer;
using testing::ScratchDirectory;
using testing::successEvents;
using testing::TokenIn;

// Twenty-one characters with letters, so it passes both the eight-character minimum and the
// digits-only rule; the wipe test also searches for it in the emptied request body.
const std::string kSecret = "correct horse battery";
const std::string kPassphrase = "staple";

// The proof the browser would send for this secret and purpose.
std::string proofHex(std::string_view purpose) {
    // The salt is prefix, purpose and suffix joined with no separators; the tests pass "wallet" or
    // "base" as the purpose.
    const std::string salt = std::string(core::kProofSaltPrefix) + std::string(purpose) +
                             std::string(core::kProofSaltSuffix);
    // Secret and passphrase are concatenated with no separator to form the PBKDF2 password.
    const std::string password = kSecret + kPassphrase;
    // PBKDF2-HMAC-SHA256 with 600000 iterations and a 32-byte output, so the hex proof is 64
    // characters; EXPECT_TRUE is used because gtest's ASSERT macros cannot appear in a function
    // that returns a std::string.
    auto proof = crypto::pbkdf2HmacSha256(crypto::asBytes(password), crypto::asBytes(salt), 600000, 32);
    EXPECT_TRUE(proof);
    return crypto::hexEncode(*proof);
}

// Splits on single spaces. For example, "a b c" gives {"a","b","c"}, a trailing space adds nothing
// ("a " gives {"a"}), and empty text gives an empty vector; this is how the tests count a
// mnemonic's words.
std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < text.size()) {
        auto end = text.find(' ', i);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(i, end - i));
        i = end + 1;
    }
    return out;
}

// Serializes through the to_json overload found for YORVIdentity, so the expected identities have
// the same JSON shape as the route replies.
nlohmann::json identityJson(const core::YORVIdentity& id) {
    nlohmann::json j;
    to_json(j, id);
    return j;
}

// Drops "created_at" so that the identity from the route and the one derived at suite setup can be
// compared field by field.
nlohmann::json withoutTime(nlohmann::json identity) {
    identity.erase("created_at");
    return identity;
}

// What the derivation core gives for kSecret and kPassphrase: each costly
// derivation runs once for the whole suite.
struct Expected {
    // Mode 0 with 27 words, passed index 0 to the core; each legacy wallet request in the tests is
    // checked against it.
    std::string wallet27;
    std::string bip39Wallet24;
    // The mnemonic that /api/get-base-mnemonic should store in the session under the request
    // token.
    std::string baseMnemonic;
    // Uses identity index 1; it is compared with the /api/identity/mnemonic reply.
    std::string identityMnemonic;
    nlohmann::json yorvIdentity1;
};

class SecretGenerationTest : public ::testing::Test {
protected:
    // Heap-allocated and static, so the costly derivations run once per suite, not once per test.
    // Each derivation result is dereferenced directly, so setup relies on the core accepting these
    // inputs.
    static void SetUpTestSuite() {
        expected_ = new Expected();
        expected_->wallet27 = *core::DeriveWalletMnemonic(kSecret, kPassphrase, 27, 0);
        expected_->bip39Wallet24 = *core::DeriveBIP39Mnemonic(kSecret, kPassphrase, 24);
        expected_->baseMnemonic = *core::DeriveBaseIdentityMnemonic(kSecret, kPassphrase);
        expected_->identityMnemonic = *core::DeriveIdentityMnemonic(kSecret, kPassphrase, 1);
        expected_->yorvIdentity1 = identityJson(*core::DeriveYORVIdentity(kSecret, kPassphrase, 1));
    }
    static void TearDownTestSuite() {
        delete expected_;
        expected_ = nullptr;
    }

    // The mnemonic session store is global. Clearing it on both construction and destruction keeps
    // a mnemonic stored in one test from showing up in another, for example in the zero-size check
    // after the status-code cases.
    SecretGenerationTest() { mnemonicSessions().clear(); }
    ~SecretGenerationTest() override { mnemonicSessions().clear(); }

    static nlohmann::json secretBody(std::string secret = kSecret) {
        return {{"secret", std::move(secret)}, {"passphrase", kPassphrase}};
    }
    // wordCount is a long long so that a row can send 5000000000, a value beyond 32 bits, and
    // still expect the range error.
    static nlohmann::json walletBody(int mode, long long wordCount, std::string secret = kSecret) {
        auto body = secretBody(std::move(secret));
        body["mode"] = mode;
        body["wordCount"] = wordCount;
        return body;
    }
    // Unlike the token-guard test, which passes TokenIn::Nowhere, this uses post's default token
    // placement.
    Reply send(std::string_view path, const nlohmann::json& body) { return post(running_, std::string(path), body); }
    // Sends the body string unchanged, so rows can carry text that is not JSON at all.
    Reply sendRaw(std::string_view path, const std::string& body) {
        return call(running_, "POST", std::string(path), body);
    }
    // Counts the success entries the audit log holds for this path; failed requests are expected
    // to add none.
    int events(std::string_view path) const { return successEvents(scratch_.auditLog(), std::string(path)); }

    static Expected* expected_;
    ScratchDirectory scratch_;
    // Declared before running_, which takes its address, so the logger is built first and
    // destroyed last.
    audit::Logger logger_ = audit::NewLogger(true);
    RunningServer running_{{}, &logger_};
};

Expected* SecretGenerationTest::expected_ = nullptr;

struct Case {
    const char* what;
    std::string path;
    std::string body;
    int status;
    // Each row fixes a route's status, content type and exact body.
    std::string reply;  // the whole body, line feed excluded
};

std::string error(std::string_view text) { return errorJson(text).dump(); }
// ordered_json keeps "success" before "error", so the byte-for-byte body comparison matches the
// route's key order.
std::string failure(std::string_view text) {
    return nlohmann::ordered_json{{"success", false}, {"error", text}}.dump();
}

// The rows fix the order of checks. The "7 bytes" row also has mode 7 and count 0, so the length
// check must come before the mode and count checks. The "mode 2" row has a valid count, so mode is
// checked before count. A mode given as a string fails as an invalid request. The core's own
// rejections, such as the digits rule and the BIP-39 word count, come back as 500 rather than 400.
TEST_F(SecretGenerationTest, StatusCodeStyleChecksInOrder) {
    const auto wallet = [](int mode, long long count, std::string secret = kSecret) {
        return walletBody(mode, count, std::move(secret)).dump();
    };
    // Exactly eight characters, so it clears the length minimum and only the digits-only rule can
    // reject it.
    const std::string digits = "12345678";
    const std::vector<Case> cases = {
        {"not JSON", "/api/server/generate", "secret=x", 400, error("Invalid request")},
        {"mode a string", "/api/server/generate", R"({"secret":"abcdefgh","mode":"1"})", 400, error("Invalid request")},
        {"7 bytes", "/api/server/generate", wallet(7, 0, "abcdefg"), 400,
         error("Secret must be at least 8 characters")},
        {"mode 2", "/api/server/generate", wallet(2, 12), 400, error("Invalid mode")},
        {"count 0", "/api/server/generate", wallet(0, 0), 400, error("Word count must be between 1 and 2040")},
        {"count 2041", "/api/server/generate", wallet(0, 2041), 400, error("Word count must be between 1 and 2040")},
        {"digits, mode 0", "/api/server/generate", wallet(0, 9, digits), 500,
         error("secret cannot be numbers only - please include letters or symbols")},
        {"BIP-39 18 words", "/api/server/generate", wallet(1, 18), 500,
         error("invalid BIP39 word count: 18 (must be 12 or 24)")},
        {"base: not JSON", "/api/get-base-mnemonic", "", 400, error("Invalid request")},
        {"base: secret a number", "/api/get-base-mnemonic", R"({"secret":12345678})", 400, error("Invalid request")},
        {"base: 7 bytes", "/api/get-base-mnemonic", secretBody("abcdefg").dump(), 400,
         error("Secret must be at least 8 characters")},
        {"base: digits", "/api/get-base-mnemonic", secretBody(digits).dump(), 500,
         error("secret cannot be numbers only - please include letters or symbols")},
    };
    for (const auto& c : cases) {
        const Reply reply = sendRaw(c.path, c.body);
        EXPECT_EQ(reply.status, c.status) << c.what;
        EXPECT_EQ(reply.contentType, "application/json") << c.what;
        // Every reply carries a trailing line feed after the JSON.
        EXPECT_EQ(reply.body, c.reply + "\n") << c.what;
    }
    for (const char* path : {"/api/server/generate", "/api/get-base-mnemonic"}) {
        const Reply reply = call(running_, "GET", path, "");
        EXPECT_EQ(reply.status, 405) << path;
        EXPECT_EQ(reply.contentType, "application/json") << path;
        EXPECT_EQ(reply.body, error("Method not allowed") + "\n") << path;
    }
    // BIP-39 mode of this route has no digits rule.
    const Reply digitsWallet = sendRaw("/api/server/generate", wallet(1, 12, digits));
    EXPECT_EQ(digitsWallet.status, 200);
    EXPECT_EQ(digitsWallet.json()["result"], *core::DeriveBIP39Mnemonic(digits, kPassphrase, 12));

    EXPECT_EQ(mnemonicSessions().size(), 0u);
    // The single success is the all-digit BIP-39 request above; every table row failed.
    EXPECT_EQ(events("/api/server/generate"), 1);
    EXPECT_EQ(events("/api/get-base-mnemonic"), 0);
}

// Failures in this style still answer 200 with text/plain, and their secret-length message begins
// in lower case. Short secrets are refused before the digits rule. The digits rule applies in both
// modes, and comes before the mode and count checks. "[]" is valid JSON but not an object, so it
// is an invalid request. Index 1500 passes the route's 1 to 9999999 range but the core refuses it
// with its 1 to 999 range.
TEST_F(SecretGenerationTest, AlwaysOkStyleChecksInOrder) {
    const auto wallet = [](int mode, long long count, std::string secret = kSecret) {
        return walletBody(mode, count, std::move(secret)).dump();
    };
    const auto identity = [](long long index, std::string secret = kSecret) {
        auto body = secretBody(std::move(secret));
        body["identityIndex"] = index;
        return body.dump();
    };
    const std::string digitsText = "secret cannot be numbers only - please include letters or symbols";
    const std::vector<Case> cases = {
        {"not JSON", "/api/generate", "{", 200, failure("Invalid request")},
        {"7 bytes", "/api/generate", wallet(0, 9, "abcdefg"), 200, failure("secret must be at least 8 characters")},
        {"digits, mode 0", "/api/generate", wallet(0, 9, "12345678"), 200, failure(digitsText)},
        {"digits, mode 1", "/api/generate", wallet(1, 12, "12345678"), 200, failure(digitsText)},
        {"mode 3", "/api/generate", wallet(3, 9), 200, failure("Invalid mode")},
        {"count 0", "/api/generate", wallet(0, 0), 200, failure("Word count must be between 1 and 2040")},
        {"count huge", "/api/generate", wallet(0, 5000000000LL), 200,
         failure("Word count must be between 1 and 2040")},
        {"BIP-39 18 words", "/api/generate", wallet(1, 18), 200,
         failure("invalid BIP39 word count: 18 (must be 12 or 24)")},
        {"identity: not JSON", "/api/identity", "[]", 200, failure("Invalid request")},
        {"identity: short", "/api/identity", identity(1, "short"), 200,
         failure("secret must be at least 8 characters")},
        {"identity: index 0", "/api/identity", identity(0), 200,
         failure("Identity index must be between 1 and 9999999")},
        {"identity: index 10000000", "/api/identity", identity(10000000), 200,
         failure("Identity index must be between 1 and 9999999")},
        {"identity: index 1500", "/api/identity", identity(1500), 200,
         failure("invalid user index: 1500 (must be 1-999)")},
        {"mnemonic: not JSON", "/api/identity/mnemonic", "x", 200, failure("Invalid request")},
        {"mnemonic: digits", "/api/identity/mnemonic", secretBody("987654321").dump(), 200, failure(digitsText)},
    };
    for (const auto& c : cases) {
        const Reply reply = sendRaw(c.path, c.body);
        EXPECT_EQ(reply.status, c.status) << c.what;
        EXPECT_EQ(reply.contentType, "text/plain; charset=utf-8") << c.what;
        EXPECT_EQ(reply.body, c.reply + "\n") << c.what;
    }
    for (const char* path : {"/api/generate", "/api/identity", "/api/identity/mnemonic"}) {
        // The raw client is used here so that the headers can be inspected. Its 405 body is plain
        // text, not the JSON of the other style.
        auto client = running_.client();
        auto res = client.get(std::string(path) + "?token=" + testing::kToken);
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, 405) << path;
        EXPECT_EQ(res->header("Content-Type"), "text/plain; charset=utf-8") << path;
        EXPECT_EQ(res->header("X-Content-Type-Options"), "nosniff") << path;
        EXPECT_EQ(res->body, "Method not allowed\n") << path;
    }
    // BIP-39 wallets are cheap: a success, with its reply in the same style.
    const Reply ok = sendRaw("/api/generate", wallet(1, 24));
    EXPECT_EQ(ok.contentType, "text/plain; charset=utf-8");
    // Success uses the same style: 200, text/plain, with "success" before "result".
    EXPECT_EQ(ok.body, nlohmann::ordered_json({{"success", true}, {"result", expected_->bip39Wallet24}}).dump() + "\n");

    EXPECT_EQ(events("/api/generate"), 1);
    EXPECT_EQ(events("/api/identity"), 0);
    EXPECT_EQ(events("/api/identity/mnemonic"), 0);
}

TEST_F(SecretGenerationTest, TokenGuardRunsFirst) {
    for (const char* path : {"/api/get-base-mnemonic", "/api/server/generate", "/api/generate", "/api/identity",
                             "/api/identity/mnemonic"}) {
        // Without a token, every route, of either reply style, answers 401 with a JSON error.
        const Reply reply = post(running_, path, secretBody(), TokenIn::Nowhere);
        EXPECT_EQ(reply.status, 401) << path;
        EXPECT_EQ(reply.body, error("Unauthorized") + "\n") << path;
    }
}

// The memory-hard routes against the derivation core, and against their
// proof-based counterparts, which must give other results.
TEST_F(SecretGenerationTest, LegacyWalletsMatchTheCoreAndDifferFromProofWallets) {
    const Reply server = send("/api/server/generate", walletBody(0, 27));
    EXPECT_EQ(server.status, 200);
    EXPECT_EQ(server.contentType, "application/json");
    EXPECT_EQ(server.body, nlohmann::ordered_json({{"success", true}, {"result", expected_->wallet27}}).dump() + "\n");

    const Reply bip39 = send("/api/server/generate", walletBody(1, 24));
    EXPECT_EQ(bip39.json()["result"], expected_->bip39Wallet24);

    // The proof route gives a different wallet from the same secret, but it keeps the requested
    // 27-word length.
    const Reply proof =
        post(running_, "/api/generate-with-proof", {{"proof", proofHex("wallet")}, {"mode", 0}, {"wordCount", 27}});
    ASSERT_EQ(proof.status, 200);
    EXPECT_NE(proof.json()["result"], expected_->wallet27);
    EXPECT_EQ(words(proof.json()["result"]).size(), 27u);

    // The proof request is logged under its own path, so only the two legacy requests count here.
    EXPECT_EQ(events("/api/server/generate"), 2);
}

TEST_F(SecretGenerationTest, LegacyIdentitiesMatchTheCore) {
    const Reply stored = send("/api/get-base-mnemonic", secretBody());
    EXPECT_EQ(stored.status, 200);
    // The reply only confirms success; the base mnemonic is stored in the session, never returned.
    EXPECT_EQ(stored.body, "{\"success\":true}\n");
    EXPECT_EQ(mnemonicSessions().load(testing::kToken), expected_->baseMnemonic);

    // The stored mnemonic serves the proof routes' identity reads.
    const Reply fromSession = post(running_, "/api/identity/from-mnemonic", {{"index", 1}});
    ASSERT_EQ(fromSession.status, 200);
    nlohmann::json expected;
    // The expected identity is derived from the stored mnemonic's word list at index 1.
    to_json(expected, *core::DeriveIdentityFromMnemonic(words(expected_->baseMnemonic), 1));
    EXPECT_EQ(fromSession.json()["identity"], expected);

    // The base proof of the same secret gives another base mnemonic.
    ASSERT_EQ(post(running_, "/api/get-base-mnemonic-with-proof", {{"proof", proofHex("base")}}).status, 200);
    const Reply fromProof = post(running_, "/api/identity/from-mnemonic", {{"index", 1}});
    EXPECT_NE(fromProof.json()["identity"]["user_identity"], expected["user_identity"]);

    const Reply identity = send("/api/identity", [] {
        auto body = secretBody();
        body["identityIndex"] = 1;
        return body;
    }());
    EXPECT_EQ(identity.contentType, "text/plain; charset=utf-8");
    const auto reply = identity.json();
    EXPECT_EQ(reply["success"], true);
    // An offset of 1 means "success" is the first key, right after the opening brace.
    EXPECT_EQ(identity.body.find("\"success\""), 1u);
    EXPECT_EQ(withoutTime(reply["identity"]), withoutTime(expected_->yorvIdentity1));
    EXPECT_FALSE(reply.contains("error"));

    const Reply mnemonic = send("/api/identity/mnemonic", secretBody());
    EXPECT_EQ(mnemonic.body,
              nlohmann::ordered_json({{"success", true}, {"result", expected_->identityMnemonic}}).dump() + "\n");

    // The proof-based base request is logged under another path, so this count stays at one.
    EXPECT_EQ(events("/api/get-base-mnemonic"), 1);
    EXPECT_EQ(events("/api/identity"), 1);
    EXPECT_EQ(events("/api/identity/mnemonic"), 1);
}

// The request's secret does not outlive the handler, whatever the outcome.
TEST_F(SecretGenerationTest, RequestSecretIsWiped) {
    const Server& server = running_.server();
    struct Call {
        void (*handler)(const Server&, const Request&, Response&);
        nlohmann::json body;
    };
    // The handlers are called directly, without HTTP. The cases cover a success, an invalid mode
    // (5), a cheap success, and an index of 5000, which the core refuses because it is above 999.
    const std::vector<Call> calls = {
        {handleServerGenerate, walletBody(1, 12)},
        {handleServerGenerate, walletBody(5, 12)},
        {handleGenerate, walletBody(1, 24)},
        {handleIdentity, [] {
             auto body = secretBody();
             body["identityIndex"] = 5000;
             return body;
         }()},
    };
    for (const auto& c : calls) {
        Request req;
        req.method = "POST";
        req.body = c.body.dump();
        Response res;
        c.handler(server, req, res);
        // Besides the secret being absent, the whole body must be emptied, and the handler must
        // still have written a reply.
        EXPECT_EQ(req.body.find(kSecret), std::string::npos) << c.body.dump();
        EXPECT_TRUE(req.body.empty());
        EXPECT_FALSE(res.body.empty());
    }
    Request req;
    req.method = "POST";
    // An all-digit secret, so the base handler fails inside the core with 500; the body must be
    // emptied on that path too.
    req.body = secretBody("12345678").dump();
    Response res;
    handleGetBaseMnemonic(server, mnemonicSessions(), req, res);
    EXPECT_EQ(res.status, 500);
    EXPECT_TRUE(req.body.empty());
}

// Memory-hard requests beyond the budget wait their turn: with room for a
// single 256 MiB run, concurrent requests all succeed, one after another.
TEST_F(SecretGenerationTest, ConcurrentLegacyRequestsStayWithinTheMemoryBudget) {
    crypto::MemoryBudget& budget = crypto::argon2MemoryBudget();
    const std::uint64_t saved = budget.capacity();
    // Capacity equal to one engine run, so a second concurrent run can never fit alongside the
    // first.
    budget.setCapacity(core::kEngineArgonMemoryKiB);
    budget.resetPeak();

    constexpr int kRequests = 3;
    // Each thread writes only its own slot, so the vector needs no lock; the slots are optional,
    // so a missing reply shows up in the check.
    std::vector<std::optional<Reply>> replies(kRequests);
    std::vector<std::thread> threads;
    for (int i = 0; i < kRequests; ++i) {
        threads.emplace_back([&, i] { replies[i] = send("/api/server/generate", walletBody(0, 27)); });
    }
    for (auto& t : threads) t.join();
    // The shared budget's capacity is restored only after every thread has joined, so no request
    // runs under the restored limit.
    budget.setCapacity(saved);

    for (const auto& reply : replies) {
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
        EXPECT_EQ(reply->json()["result"], expected_->wallet27);
    }
    // A peak of exactly one run's memory shows the three runs never overlapped; a held value of
    // zero shows that every lease was returned.
    EXPECT_EQ(budget.peakHeld(), core::kEngineArgonMemoryKiB);
    EXPECT_EQ(budget.held(), 0u);
}

}  // namespace
}  // namespace zuv41::web::generation
