// The proof-based generation routes and the mnemonic sessions, over real
// HTTP on 127.0.0.1, with the removal timers on a hand-moved clock.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "audit/logger.hpp"
#include "core/entropy_mnemonic.hpp"
#include "core/identity.hpp"
#include "crypto/text.hpp"
#include "tests/web/frame_support.hpp"
#include "tests/web/generation/generation_client.hpp"
#include "tests/web/manual_timers.hpp"
#include "web/generation/mnemonic_sessions.hpp"
#include "web/http/timer_queue.hpp"

namespace zuv41::web::generation {
namespace {

using namespace std::chrono_literals;
using testing::call;
using testing::errorJson;
using testing::ManualTimers;
using testing::post;
using testing::Reply;
using testing::RunningServer;
using testing::ScratchDirectory;
using testing::successEvents;
using testing::TokenIn;

constexpr std::string_view kWallet = "/api/generate-with-proof";
constexpr std::string_view kBase = "/api/get-base-mnemonic-with-proof";
constexpr std::string_view kIdentity = "/api/identity/from-mnemonic";

// Two different 64-digit hex proofs; the identity test checks that they lead to different
// identities.
const std::string kProofA = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kProofB = "f0e1d2c3b4a5968778695a4b3c2d1e0ff0e1d2c3b4a5968778695a4b3c2d1e0f";

// Splitting on runs of any white space means leading, trailing or repeated separators give no
// empty words.
std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

std::string upper(std::string text) {
    // The lambda takes unsigned char so std::toupper never sees a negative value.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

// The committed vectors (tests/data/vectors).
std::filesystem::path vectorsFile(std::string_view name) {
    return std::filesystem::path(ZUV41_VECTORS_DIR) / name;
}

// The dereference assumes valid hex, which holds for the fixed proofs and vector entries passed
// here.
crypto::Bytes bytesOf(const std::string& hex) { return *crypto::hexDecode(hex); }

// The identity record the service should give for a base proof and index.
nlohmann::json expectedIdentity(const std::string& baseProof, std::int64_t index) {
    // The tests expect a stored base proof to act as this 9-word mnemonic, from which identities
    // are derived by index.
    const auto mnemonic = core::DeriveMnemonicFromEntropy(bytesOf(baseProof), 9);
    EXPECT_TRUE(mnemonic);
    const auto identity = core::DeriveIdentityFromMnemonic(words(*mnemonic), index);
    EXPECT_TRUE(identity);
    nlohmann::json j;
    to_json(j, *identity);
    return j;
}

// Runs the service with an audit log in a scratch folder and the process's
// mnemonic sessions on a hand-moved clock.
class ProofGenerationTest : public ::testing::Test {
protected:
    // The sessions are process-wide, so they are emptied and moved onto the hand-moved clock. That
    // way no entry from another test leaks in, and removals fire only when a test advances the
    // clock.
    ProofGenerationTest() {
        mnemonicSessions().clear();
        mnemonicSessions().setTimers(*timers_);
    }
    // The sessions are cleared again, then handed back to the process timers for the tests that
    // follow.
    ~ProofGenerationTest() override {
        mnemonicSessions().clear();
        mnemonicSessions().setTimers(processTimers());
    }

    Reply wallet(const nlohmann::json& body) { return post(running_, std::string(kWallet), body); }
    Reply storeBase(const std::string& proof, TokenIn token = TokenIn::Query) {
        return post(running_, std::string(kBase), {{"proof", proof}}, token);
    }
    Reply identity(std::int64_t index, TokenIn token = TokenIn::Query) {
        return post(running_, std::string(kIdentity), {{"index", index}}, token);
    }

    // Members are built in order: the scratch folder first, so the audit log lands there, and the
    // server last. Being destroyed in reverse, the server stops before the logger and the folder
    // go.
    ScratchDirectory scratch_;
    std::shared_ptr<ManualTimers> timers_ = std::make_shared<ManualTimers>();
    audit::Logger logger_ = audit::NewLogger(true);
    // The setup is empty: the generation routes come with the server itself.
    RunningServer running_{{}, &logger_};
};

TEST_F(ProofGenerationTest, WalletMatchesTheDerivationCore) {
    const auto expected = core::DeriveMnemonicFromEntropy(bytesOf(kProofA), 27);
    ASSERT_TRUE(expected);

    const Reply first = wallet({{"proof", kProofA}, {"mode", 0}, {"wordCount", 27}});
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.contentType, "application/json");
    // ordered_json keeps "result" before "success", matching the order of the reply body, which
    // also ends in a newline.
    EXPECT_EQ(first.body, nlohmann::ordered_json({{"result", *expected}, {"success", true}}).dump() + "\n");
    EXPECT_EQ(words(first.json()["result"]).size(), 27u);

    // Absent mode is mode 0; the same proof always gives the same words,
    // whatever the case of its hex digits; member names match in any case.
    EXPECT_EQ(wallet({{"proof", kProofA}, {"wordCount", 27}}).body, first.body);
    EXPECT_EQ(wallet({{"proof", upper(kProofA)}, {"mode", 0}, {"wordCount", 27}}).body, first.body);
    // Member names are matched without regard to case, so "PROOF" and "wordcount" are accepted.
    EXPECT_EQ(wallet({{"PROOF", kProofA}, {"wordcount", 27}}).body, first.body);

    // The word-count bounds.
    EXPECT_EQ(words(wallet({{"proof", kProofA}, {"wordCount", 1}}).json()["result"]).size(), 1u);
    // The word-count bounds are 1 and 2040, both inclusive.
    EXPECT_EQ(words(wallet({{"proof", kProofA}, {"wordCount", 2040}}).json()["result"]).size(), 2040u);

    // Six successful wallet calls: the first, the three variants and the two bound checks.
    EXPECT_EQ(successEvents(scratch_.auditLog(), std::string(kWallet)), 6);
}

TEST_F(ProofGenerationTest, BIP39WalletMatchesTheStandardVectors) {
    std::ifstream in(vectorsFile("bip39-english.json"));
    ASSERT_TRUE(in) << "missing vectors file";
    const auto vectors = nlohmann::json::parse(in);
    int checked = 0;
    for (const auto& vector : vectors) {
        const std::string entropy = vector["entropy"];
        const std::string mnemonic = vector["mnemonic"];
        // A 12-word mnemonic comes from the proof's first 16 bytes.
        const bool twelve = entropy.size() == 32;
        const std::string proof = twelve ? entropy + std::string(32, 'e') : entropy;
        const Reply reply = wallet({{"proof", proof}, {"mode", 1}, {"wordCount", twelve ? 12 : 24}});
        EXPECT_EQ(reply.status, 200) << entropy;
        EXPECT_EQ(reply.json()["result"], mnemonic) << entropy;
        ++checked;
    }
    // This guards against an empty vectors file passing with no checks.
    EXPECT_GT(checked, 0);
}

struct WalletCase {
    const char* what;
    std::string body;
    int status;
    std::string error;
};

TEST_F(ProofGenerationTest, WalletRequestsAreCheckedInOrder) {
    const std::string p = kProofA;
    // Same length as a valid proof, but its last digit is not hex.
    const std::string g = p.substr(0, 63) + "g";
    // The cases show the order of the checks. Syntax and member types come first (Invalid
    // request), then presence of the proof, its length, its hex format, the mode, and last the
    // word count. In mode 1 the count skips the 1 to 2040 range and is checked against 12 or 24,
    // failing with 500. That is why the huge count 9000000000000 appears unchanged in the message.
    // A missing count is reported as 0. A body of "null" reaches "Proof required", while an empty
    // body does not parse.
    const std::vector<WalletCase> cases = {
        {"not JSON", "{proof", 400, "Invalid request"},
        {"an array", "[1]", 400, "Invalid request"},
        {"proof a number", R"({"proof": 5, "mode": 0, "wordCount": 9})", 400, "Invalid request"},
        {"mode a string", R"({"proof": ")" + p + R"(", "mode": "0", "wordCount": 9})", 400, "Invalid request"},
        {"count a fraction", R"({"proof": ")" + p + R"(", "wordCount": 9.5})", 400, "Invalid request"},
        {"no proof", R"({"mode": 7})", 400, "Proof required"},
        {"empty body", "", 400, "Invalid request"},
        {"null body", "null", 400, "Proof required"},
        {"63 digits", R"({"proof": ")" + p.substr(1) + R"(", "wordCount": 9})", 400, "Invalid proof length"},
        {"65 digits", R"({"proof": ")" + p + R"(a", "wordCount": 9})", 400, "Invalid proof length"},
        {"a g", R"({"proof": ")" + g + R"(", "wordCount": 9})", 400, "Invalid proof format"},
        {"bad proof and bad mode", R"({"proof": ")" + g + R"(", "mode": 5})", 400, "Invalid proof format"},
        {"mode 2", R"({"proof": ")" + p + R"(", "mode": 2, "wordCount": 9})", 400, "Invalid mode"},
        {"mode -1", R"({"proof": ")" + p + R"(", "mode": -1, "wordCount": 9})", 400, "Invalid mode"},
        {"count absent", R"({"proof": ")" + p + R"("})", 400, "Word count must be between 1 and 2040"},
        {"count 0", R"({"proof": ")" + p + R"(", "wordCount": 0})", 400, "Word count must be between 1 and 2040"},
        {"count -9", R"({"proof": ")" + p + R"(", "wordCount": -9})", 400, "Word count must be between 1 and 2040"},
        {"count 2041", R"({"proof": ")" + p + R"(", "wordCount": 2041})", 400,
         "Word count must be between 1 and 2040"},
        {"count huge", R"({"proof": ")" + p + R"(", "wordCount": 9000000000000})", 400,
         "Word count must be between 1 and 2040"},
        {"BIP-39 18 words", R"({"proof": ")" + p + R"(", "mode": 1, "wordCount": 18})", 500,
         "invalid BIP39 word count: 18 (must be 12 or 24)"},
        {"BIP-39 absent count", R"({"proof": ")" + p + R"(", "mode": 1})", 500,
         "invalid BIP39 word count: 0 (must be 12 or 24)"},
        {"BIP-39 huge count", R"({"proof": ")" + p + R"(", "mode": 1, "wordCount": 9000000000000})", 500,
         "invalid BIP39 word count: 9000000000000 (must be 12 or 24)"},
    };
    for (const auto& c : cases) {
        const Reply reply = call(running_, "POST", std::string(kWallet), c.body);
        EXPECT_EQ(reply.status, c.status) << c.what;
        EXPECT_EQ(reply.contentType, "application/json") << c.what;
        EXPECT_EQ(reply.body, errorJson(c.error).dump() + "\n") << c.what;
    }
    // Only GET is tried; it is refused with 405 and a JSON error.
    for (const char* method : {"GET"}) {
        const Reply reply = call(running_, method, std::string(kWallet), "");
        EXPECT_EQ(reply.status, 405);
        EXPECT_EQ(reply.body, errorJson("Method not allowed").dump() + "\n");
    }
    EXPECT_EQ(successEvents(scratch_.auditLog(), std::string(kWallet)), 0);
}

TEST_F(ProofGenerationTest, EveryRouteNeedsTheToken) {
    // The body carries both proof and index, so it would pass each route's own checks. The 401 can
    // only come from the missing token.
    for (auto path : {kWallet, kBase, kIdentity}) {
        const Reply reply = post(running_, std::string(path), {{"proof", kProofA}, {"index", 1}}, TokenIn::Nowhere);
        EXPECT_EQ(reply.status, 401) << path;
        EXPECT_EQ(reply.json(), errorJson("Unauthorized")) << path;
    }
    // Refused requests leave no session behind.
    EXPECT_EQ(mnemonicSessions().size(), 0u);
}

TEST_F(ProofGenerationTest, IdentitiesComeFromTheStoredBaseMnemonic) {
    // Before any store: 401 whatever the index.
    for (std::int64_t index : {1, 0, 10000000}) {
        const Reply reply = identity(index);
        EXPECT_EQ(reply.status, 401) << index;
        EXPECT_EQ(reply.json(), errorJson("Session expired - please regenerate identity")) << index;
    }
    // An unreadable body is refused before the session is looked at.
    EXPECT_EQ(call(running_, "POST", std::string(kIdentity), R"({"index": "1"})").status, 400);

    const Reply stored = storeBase(kProofA);
    EXPECT_EQ(stored.status, 200);
    EXPECT_EQ(stored.body, "{\"success\":true}\n");
    EXPECT_EQ(successEvents(scratch_.auditLog(), std::string(kBase)), 1);

    // Index 1 is asked twice, to show that repeated calls give the same identity.
    for (std::int64_t index : {1, 2, 1000, 9999999, 1}) {
        const Reply reply = identity(index);
        ASSERT_EQ(reply.status, 200) << index;
        const auto body = reply.json();
        EXPECT_EQ(body["identity"], expectedIdentity(kProofA, index)) << index;
        EXPECT_EQ(body["success"], true);
        // Position 1 is the character right after the opening brace, so "identity" must be the
        // first member.
        EXPECT_EQ(reply.body.find("\"identity\""), 1u) << "identity comes first";
        const std::string name = body["identity"]["user_identity"];
        // A ':' in user_identity marks indices below 1000. Indices 1 and 2 have one, while 1000
        // and 9999999 do not.
        const bool isUser = name.find(':') != std::string::npos;
        EXPECT_EQ(isUser, index < 1000) << name;
        EXPECT_EQ(body["identity"]["mode"], "zuv41");
    }
    // Five successful identity calls, one for each index in the list above.
    EXPECT_EQ(successEvents(scratch_.auditLog(), std::string(kIdentity)), 5);

    // With a session stored, out-of-range indices now get 400 instead of the earlier 401.
    for (std::int64_t index : {0, -1, 10000000}) {
        const Reply reply = identity(index);
        EXPECT_EQ(reply.status, 400) << index;
        EXPECT_EQ(reply.json(), errorJson("Index must be between 1 and 9999999")) << index;
    }

    // A failed store changes nothing; a new one replaces the mnemonic.
    EXPECT_EQ(storeBase(kProofB.substr(1)).status, 400);
    EXPECT_EQ(identity(1).json()["identity"], expectedIdentity(kProofA, 1));
    // Upper-case hex is accepted, and the new store replaces the old mnemonic under the same key.
    EXPECT_EQ(storeBase(upper(kProofB)).status, 200);
    EXPECT_EQ(identity(1).json()["identity"], expectedIdentity(kProofB, 1));
    EXPECT_NE(expectedIdentity(kProofA, 1), expectedIdentity(kProofB, 1));
}

TEST_F(ProofGenerationTest, BaseRequestsAreCheckedInOrder) {
    const std::vector<WalletCase> cases = {
        {"not JSON", "nope", 400, "Invalid request"},
        {"proof a list", R"({"proof": []})", 400, "Invalid request"},
        {"no proof", "{}", 400, "Proof required"},
        {"63 digits", R"({"proof": ")" + kProofA.substr(1) + R"("})", 400, "Invalid proof length"},
        {"a g", R"({"proof": ")" + kProofA.substr(1) + R"(g"})", 400, "Invalid proof format"},
    };
    for (const auto& c : cases) {
        const Reply reply = call(running_, "POST", std::string(kBase), c.body);
        EXPECT_EQ(reply.status, c.status) << c.what;
        EXPECT_EQ(reply.body, errorJson(c.error).dump() + "\n") << c.what;
    }
    for (auto path : {kBase, kIdentity}) {
        const Reply reply = call(running_, "GET", std::string(path), "");
        EXPECT_EQ(reply.status, 405) << path;
        EXPECT_EQ(reply.json(), errorJson("Method not allowed")) << path;
    }
    EXPECT_EQ(mnemonicSessions().size(), 0u);
    EXPECT_EQ(successEvents(scratch_.auditLog(), std::string(kBase)), 0);
}

// Sessions are keyed by the query token value. With the token only in the header that value is
// empty, so the session is stored under "".
TEST_F(ProofGenerationTest, HeaderOnlyTokenUsesTheEmptySessionKey) {
    ASSERT_EQ(storeBase(kProofA, TokenIn::Header).status, 200);
    const Reply viaHeader = identity(1, TokenIn::Header);
    EXPECT_EQ(viaHeader.status, 200);
    EXPECT_EQ(viaHeader.json()["identity"], expectedIdentity(kProofA, 1));
    EXPECT_TRUE(mnemonicSessions().load(""));

    // The query key has no entry of its own yet.
    EXPECT_EQ(identity(1, TokenIn::Query).status, 401);
    // Stored under the query key, read with the header only: another key.
    mnemonicSessions().clear();
    ASSERT_EQ(storeBase(kProofA, TokenIn::Query).status, 200);
    // With the token in the header only, the lookup key is "", which is now empty.
    EXPECT_EQ(identity(1, TokenIn::Header).status, 401);
    EXPECT_EQ(identity(1, TokenIn::Query).status, 200);
}

TEST_F(ProofGenerationTest, StoredMnemonicOfTheWrongLengthIsReported) {
    mnemonicSessions().store(testing::kToken, "abandon ability able");
    // Index 0 would get 400, so the 500 shows the stored words are checked first.
    const Reply reply = identity(0);  // the stored words are checked before the index
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.json(), errorJson("Stored mnemonic is invalid"));

    // Runs of white space of any kind separate words.
    const auto mnemonic = core::DeriveMnemonicFromEntropy(bytesOf(kProofA), 9);
    std::string spaced = "  " + *mnemonic + "\t\n";
    // Inserting " \t" before a space moves that space two places on, so the next search starts at
    // at + 3, just past it. The first search starts at 3 to skip the two leading spaces.
    for (std::size_t at = spaced.find(' ', 3); at != std::string::npos; at = spaced.find(' ', at + 3)) {
        spaced.insert(at, " \t");
    }
    // The mnemonic now has leading and trailing white space and mixed runs between words, yet it
    // must give the same identity.
    mnemonicSessions().store(testing::kToken, spaced);
    EXPECT_EQ(identity(7).json()["identity"], expectedIdentity(kProofA, 7));
}

// Each store schedules one removal of its key 30 minutes on, and that
// removal takes whatever the key holds by then.
TEST_F(ProofGenerationTest, EachStoreRemovesTheSessionThirtyMinutesLater) {
    ASSERT_EQ(storeBase(kProofA).status, 200);
    timers_->advance(10min);
    ASSERT_EQ(storeBase(kProofB).status, 200);
    // One removal is due at 30 minutes for the first store and one at 40 minutes for the second.
    EXPECT_EQ(timers_->pending(), 2u);

    // The clock now stands at 29:59 after the first store, so the key still holds proof B.
    timers_->advance(19min + 59s);
    EXPECT_EQ(identity(3).json()["identity"], expectedIdentity(kProofB, 3));
    timers_->advance(1s);  // 30 minutes after the first store
    EXPECT_EQ(identity(3).status, 401);

    // A store after that lives until its own removal; the second store's
    // removal, due 40 minutes in, takes it as well.
    ASSERT_EQ(storeBase(kProofA).status, 200);
    EXPECT_EQ(identity(3).status, 200);
    // The clock reaches 40 minutes and the second store's removal empties the key, 10 minutes
    // after the store just made.
    timers_->advance(10min);
    EXPECT_EQ(identity(3).status, 401);
    // Only the removal due at 60 minutes remains queued.
    EXPECT_EQ(timers_->pending(), 1u);
}

TEST(MnemonicSessionStore, StoreLoadReplaceAndTimedRemoval) {
    auto timers = std::make_shared<ManualTimers>();
    // The store is given the timers, and the test keeps the timers alive past the store's reset
    // below.
    auto store = std::make_unique<MnemonicSessionStore>(*timers);
    EXPECT_FALSE(store->load("k"));
    store->store("k", "one");
    store->store("other", "two");
    EXPECT_EQ(store->load("k"), "one");
    store->store("k", "three");
    EXPECT_EQ(store->load("k"), "three");
    EXPECT_EQ(store->size(), 2u);

    // All three stores happened at the same clock time, so every removal is due at exactly the
    // lifetime. One millisecond earlier, both keys are still there.
    timers->advance(kMnemonicSessionLifetime - 1ms);
    EXPECT_EQ(store->size(), 2u);
    timers->advance(1ms);
    EXPECT_EQ(store->size(), 0u);

    // Removals due after the store has gone do nothing.
    store->store("k", "four");
    store.reset();
    timers->advance(kMnemonicSessionLifetime);
    // No removal is left queued once the clock has passed its due time.
    EXPECT_EQ(timers->pending(), 0u);
}

TEST(TimerQueueAsService, RunsTasksInOrderOfDueTimePastOneThatThrows) {
    // A clock that stands still while the entries are scheduled: their due
    // times are exactly the delays given, however slowly the calls run.
    TimerQueue timers;
    // The clock starts one hour past the epoch, and it is atomic so the clock lambda and the test
    // can use it without a data race.
    std::atomic<TimerQueue::TimePoint> now{TimerQueue::TimePoint{} + std::chrono::hours(1)};
    timers.setClock([&] { return now.load(); });
    std::mutex lock;
    std::vector<int> order;
    auto record = [&](int n) {
        return [&, n] {
            std::lock_guard guard(lock);
            order.push_back(n);
        };
    };
    // The tasks are scheduled out of order: due at 3, 0, 1 and 2 ms.
    timers.after(3ms, record(3));
    timers.after(0ms, record(1));
    timers.after(1ms, [] { throw std::runtime_error("ignored"); });
    timers.after(2ms, record(2));
    // Moving the clock 3 ms on makes all four tasks due before drain is called.
    now.store(now.load() + 3ms);
    timers.drain();
    std::lock_guard guard(lock);
    // The tasks ran by due time, and the throwing task at 1 ms did not stop the ones after it.
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace zuv41::web::generation
