// The verify URL over real HTTP: the page, its refusals, and the approval
// with the secret, whose callback reaches a fake KRYL server on loopback.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/constants.hpp"
#include "core/pepper.hpp"
#include "crypto/text.hpp"
#include "tests/web/auth_support.hpp"
#include "web/broker/auth_broker.hpp"
#include "web/http/frontend_files.hpp"
#include "web/http/json.hpp"
#include "web/broker/pending_auth.hpp"

namespace zuv41::web::broker {
namespace {

using namespace std::chrono_literals;
using testing::AuthService;
using testing::deadPort;
using testing::FakeKryl;

const std::string kUser = "ardent.vale:lumen-quartz.yorv";
const std::string kSecret = "Quiet-Harbour-42";
const std::string kPassphrase = "tide";

// Opens a login through /api/auth/init for kUser with the given KRYL address and returns the code
// from the JSON reply. On a failed or non-200 reply it records a non-fatal failure and returns an
// empty string, so the calling test goes on with an empty code instead of stopping there.
std::string startLogin(AuthService& service, const std::string& serverAddr) {
    auto client = service.client();
    auto res = client.post("/api/auth/init",
                           toJson(Json{{"username", kUser}, {"server_addr", serverAddr}, {"server_id", "srv-9"}}),
                           "application/json");
    EXPECT_TRUE(res && res->status == 200);
    return res ? Json::parse(res->body).value("code", "") : "";
}

// The user defaults to kUser, and passing another name is how the mismatch cases are built.
// Nothing is URL-encoded, so the colon in the username goes into the query as it is.
std::string verifyPath(const std::string& code, const std::string& user = kUser) {
    return "/verify/" + code + "?user=" + user;
}

// The JSON body that a verify POST expects. The passphrase defaults to kPassphrase, the same pair
// that the approval test later feeds to DerivePepper.
std::string secretBody(const std::string& secret, const std::string& passphrase = kPassphrase) {
    return toJson(Json{{"master_secret", secret}, {"passphrase", passphrase}});
}

// True only when a reply exists, its content type is UTF-8 HTML, it carries the error heading, and
// the message appears exactly inside a paragraph tag. A message that is escaped or wrapped in
// other markup would not match.
bool isErrorPage(const HttpResult& res, const std::string& message) {
    return res && res->header("Content-Type") == "text/html; charset=utf-8" &&
           res->body.find("❌ Authentication Error") != std::string::npos &&
           res->body.find("<p>" + message + "</p>") != std::string::npos;
}

TEST(VerifyFlow, MissingCodeOrUserIsRefusedFirst) {
    AuthService service;
    auto client = service.client();
    // Both an empty code and an empty code with a user give the code error, so the code is checked
    // before the user.
    for (const char* path : {"/verify/", "/verify/?user=x"}) {
        auto res = client.get(path);
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, 400) << path;
        EXPECT_EQ(res->body, R"j({"error":"Missing authentication code"})j" "\n") << path;
    }
    // With a code present, both a missing user parameter and an empty one give the username error.
    for (const char* path : {"/verify/abc", "/verify/abc?user="}) {
        auto res = client.get(path);
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, 400) << path;
        EXPECT_EQ(res->body, R"j({"error":"Missing username parameter"})j" "\n") << path;
    }
}

TEST(VerifyFlow, UnknownCodesGetThe404PageWhateverTheMethod) {
    AuthService service;
    auto client = service.client();
    // A 64-character code that startLogin never issued, so the lookup is certain to fail.
    const std::string path = verifyPath(std::string(64, 'd'));
    std::vector<HttpResult> replies;
    // The same path is sent by GET, POST and PUT. The unknown code is reported before the method
    // is looked at, so even PUT gets 404 rather than 405.
    replies.push_back(client.get(path.c_str()));
    replies.push_back(client.post(path.c_str(), secretBody(kSecret), "application/json"));
    replies.push_back(client.put(path.c_str(), "", "text/plain"));
    for (const auto& res : replies) {
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 404);
        EXPECT_TRUE(isErrorPage(res, "Invalid or expired authentication code")) << res->body;
    }
    // Each of the three requests writes one event. The expected text stops at the colon because
    // the client's port differs on every connection.
    EXPECT_EQ(service.auditCount("VERIFY_ERROR: Session not found - code=" + std::string(64, 'd') + ", user=" + kUser +
                                 ", remote=127.0.0.1:"),
              3u);
}

TEST(VerifyFlow, GetRendersThePageForTheRightUserOnly) {
    AuthService service;
    const std::string code = startLogin(service, "10.1.2.3:2222");
    // The page shows the time left in whole seconds, and 1500 ms after init the test expects it to
    // read 298s.
    service.clock().advance(1500ms);
    auto client = service.client();

    auto page = client.get(verifyPath(code).c_str());
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(page->body.find("id=\"code\">" + code + "<"), std::string::npos);
    EXPECT_NE(page->body.find("id=\"username\">" + kUser + "<"), std::string::npos);
    EXPECT_NE(page->body.find("10.1.2.3:2222"), std::string::npos);
    EXPECT_NE(page->body.find("id=\"timer\">298s<"), std::string::npos);

    // A wrong user gets 403 as an HTML page on GET and as JSON on POST. Both requests are audited,
    // hence the count of two.
    auto other = client.get(verifyPath(code, "mallory.q:a-b.yorv").c_str());
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 403);
    EXPECT_TRUE(isErrorPage(other, "Username mismatch"));
    auto otherPost = client.post(verifyPath(code, "mallory.q:a-b.yorv").c_str(), secretBody(kSecret),
                                 "application/json");
    ASSERT_TRUE(otherPost);
    EXPECT_EQ(otherPost->status, 403);
    EXPECT_EQ(otherPost->body, R"j({"error":"Username mismatch"})j" "\n");
    EXPECT_EQ(service.auditCount("AUTH_ERROR: Username mismatch - expected=" + kUser + ", got=mallory.q:a-b.yorv"), 2u);

    // On a known code with the right user, a method other than GET or POST gets 405 as plain text.
    auto put = client.put(verifyPath(code).c_str(), "", "text/plain");
    ASSERT_TRUE(put);
    EXPECT_EQ(put->status, 405);
    EXPECT_EQ(put->header("Content-Type"), "text/plain; charset=utf-8");

    // None of that ended the login.
    EXPECT_NE(pendingAuths().lookup(code), nullptr);
}

TEST(VerifyFlow, AnExpiredCodeIsRemoved) {
    AuthService service;
    auto client = service.client();
    // Stored without a timer so that only the page finds it expired.
    auto stale = [&](const std::string& code) {
        auto auth = std::make_shared<PendingAuth>();
        auth->Code = code;
        auth->Username = kUser;
        auth->ServerAddr = "127.0.0.1:1";
        // Already one second past expiry and never given a timer, so only the request's own check
        // can find it expired.
        auth->ExpiresAt = service.clock().now() - 1s;
        auth->ResultChan = std::make_shared<ResultChannel>();
        // Filled in the same way init would fill it, so the entry looks like a real login apart
        // from its expiry.
        auth->CallbackURL = callbackURL(auth->ServerAddr, code);
        pendingAuths().store(auth);
    };
    stale("old1");
    auto page = client.get(verifyPath("old1").c_str());
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 410);
    EXPECT_TRUE(isErrorPage(page, "Authentication code expired"));
    // The GET page only reports the expiry, while the POST below also writes an AUTH_ERROR event.
    EXPECT_EQ(service.auditCount("Authentication code expired"), 0u);  // the page writes no event

    stale("old2");
    auto post = client.post(verifyPath("old2").c_str(), secretBody(kSecret), "application/json");
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 410);
    EXPECT_EQ(post->body, R"j({"error":"Authentication code expired"})j" "\n");
    EXPECT_EQ(service.auditCount("AUTH_ERROR: Authentication code expired - old2"), 1u);
    // Both stale entries are gone, including the one only seen by GET, so the page removes expired
    // codes too.
    EXPECT_EQ(pendingAuths().size(), 0u);
}

TEST(VerifyFlow, PostRefusesBadBodiesAndWeakSecrets) {
    AuthService service;
    const std::string code = startLogin(service, "10.1.2.3:2222");
    auto client = service.client();
    const std::string path = verifyPath(code);

    // Truncated JSON is refused with the format error, and the event records the remote address.
    auto bad = client.post(path.c_str(), "{", "application/json");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);
    EXPECT_EQ(bad->body, R"j({"error":"Invalid request format"})j" "\n");
    EXPECT_EQ(service.auditCount("AUTH_ERROR: Invalid request format - 127.0.0.1"), 1u);

    // The first secret has 7 characters and fails the length rule. The second has 9 digits, passes
    // the length rule and fails the numbers-only rule, and the message chosen by size follows
    // which rule fails.
    for (const std::string& secret : {std::string("Seven77"), std::string("123456789")}) {
        auto weak = client.post(path.c_str(), secretBody(secret), "application/json");
        ASSERT_TRUE(weak);
        EXPECT_EQ(weak->status, 400);
        const std::string message = secret.size() < 8
                                        ? "secret must be at least 8 characters"
                                        : "secret cannot be numbers only - please include letters or symbols";
        EXPECT_EQ(weak->body, toJson(Json{{"success", false}, {"error", message}}) + "\n");
    }
    // Both refusals are audited under the same prefix, and none of them ends the login.
    EXPECT_EQ(service.auditCount("AUTH_ERROR: Invalid master secret - " + kUser), 2u);
    EXPECT_NE(pendingAuths().lookup(code), nullptr);
}

TEST(VerifyFlow, SecretApprovalWaitsForTheKrylServerAndHandsItThePepper) {
    AuthService service;
    // A port with nothing listening, so the first callback cannot connect. FakeKryl is later bound
    // to this same port.
    const int port = deadPort();
    const std::string code = startLogin(service, "127.0.0.1:" + std::to_string(port));
    auto client = service.client();
    // Long enough for a pepper derivation followed by a callback.
    client.setTimeout(std::chrono::seconds(120));
    const std::string path = verifyPath(code);

    // The KRYL server is away: nothing is decided, the login waits.
    auto refused = client.post(path.c_str(), secretBody(kSecret), "application/json");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 500);
    EXPECT_EQ(refused->body, R"j({"success":false,"error":"Failed to notify KRYL server. Please try again."})j" "\n");
    EXPECT_NE(pendingAuths().lookup(code), nullptr);
    // A failed callback delivers nothing to the poller's channel, so the poller keeps waiting.
    EXPECT_FALSE(pendingAuths().lookup(code)->ResultChan->tryTake());
    EXPECT_EQ(service.auditCount("AUTH_ERROR: Callback to KRYL server failed - user=" + kUser), 1u);

    // Back on the same port: the repeated approval goes through.
    FakeKryl kryl(port);
    ASSERT_EQ(kryl.port(), port);
    auto approved = client.post(path.c_str(), secretBody(kSecret), "application/json");
    ASSERT_TRUE(approved);
    EXPECT_EQ(approved->status, 200);
    EXPECT_EQ(approved->body,
              R"j({"success":true,"message":"Authentication successful! You can close this window."})j" "\n");

    // The pepper is derived here independently and hex-encoded, to compare it with what the server
    // sent in the callback body.
    auto pepper = core::DerivePepper(kSecret, kPassphrase);
    ASSERT_TRUE(pepper);
    const std::string pepperHex = crypto::hexEncode(pepper->view());
    auto received = kryl.received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].path, "/auth-callback/" + code);
    EXPECT_EQ(received[0].body,
              toJson(Json{{"code", code}, {"success", true}, {"username", kUser}, {"pepper", pepperHex}}));

    // Two derivations are counted, one for each approval attempt, because the failed attempt also
    // derived before its callback failed.
    EXPECT_EQ(service.auditCount("AUTH_INFO: Knock words derived - user=" + kUser + ", count=12"), 2u);
    EXPECT_EQ(service.auditCount("AUTH_SUCCESS: Auth completed successfully - user=" + kUser + ", code=" + code), 1u);
    const std::string log = service.auditLog();
    // Neither the master secret nor the pepper appears anywhere in the audit log.
    EXPECT_EQ(log.find(kSecret), std::string::npos);
    EXPECT_EQ(log.find(pepperHex), std::string::npos);

    // The login is over for every endpoint.
    auto gone = client.get(path.c_str());
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->status, 404);
    auto status = client.get(("/api/auth/status?code=" + code).c_str());
    ASSERT_TRUE(status);
    EXPECT_EQ(Json::parse(status->body)["status"], "expired");
}

TEST(VerifyFlow, AFullComputeQueueRefusesTheSecretApprovalAndNothingElse) {
    AuthService service;
    FakeKryl kryl;
    const std::string code = startLogin(service, kryl.address());
    // With a queue limit of zero, the derivation cannot be queued. The approval is refused with
    // 503 before any event is written or any callback is made, which is why the log stays equal to
    // `before`.
    service.server().computePool().setQueueLimit(0);
    const std::string before = service.auditLog();

    auto client = service.client();
    auto refused = client.post(verifyPath(code).c_str(), secretBody(kSecret), "application/json");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
    EXPECT_EQ(refused->body, R"j({"error":"Too many pending requests"})j" "\n");
    EXPECT_EQ(service.auditLog(), before);
    EXPECT_TRUE(kryl.received().empty());
    EXPECT_NE(pendingAuths().lookup(code), nullptr);

    // The page, a cheap route, does not queue at all.
    auto page = client.get(verifyPath(code).c_str());
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);

    // Restoring the normal limit lets the same code be approved on retry, which shows that the
    // refusal left the login intact.
    service.server().computePool().setQueueLimit(kMaxQueuedDerivations);
    auto approved = client.post(verifyPath(code).c_str(), secretBody(kSecret), "application/json");
    ASSERT_TRUE(approved);
    EXPECT_EQ(approved->status, 200) << approved->body;
    EXPECT_EQ(kryl.received().size(), 1u);
}

// The value of `var NAME = '...';` in the page's script.
std::string scriptConstant(const std::string& page, const std::string& name) {
    // Finds the first `var NAME = '` and returns the text up to the next single quote. When the
    // declaration is absent it returns "<missing>", which matches no constant, so the comparison
    // fails and shows the problem. With no closing quote, it returns the rest of the page.
    const std::string start = "var " + name + " = '";
    const auto at = page.find(start);
    if (at == std::string::npos) return "<missing>";
    const auto from = at + start.size();
    return page.substr(from, page.find('\'', from) - from);
}

TEST(VerifyPage, ScriptSaltPiecesMatchTheServiceConstants) {
    // Checks that the script in the built-in verify page and the C++ constants agree on the proof
    // salt pieces. The piece lengths are pinned at 7, 1 and 3, and the iteration count is checked
    // as literal script text.
    const std::string page(BuiltinFrontend().at("frontend/verify.html"));
    EXPECT_EQ(scriptConstant(page, "PROOF_SALT_PREFIX"), core::kAuthProofSaltPrefix);
    EXPECT_EQ(scriptConstant(page, "PROOF_SALT_SEPARATOR"), core::kAuthProofSaltSeparator);
    EXPECT_EQ(scriptConstant(page, "PROOF_SALT_SUFFIX"), core::kAuthProofSaltSuffix);
    EXPECT_EQ(core::kAuthProofSaltPrefix.size(), 7u);
    EXPECT_EQ(core::kAuthProofSaltSeparator.size(), 1u);
    EXPECT_EQ(core::kAuthProofSaltSuffix.size(), 3u);
    EXPECT_NE(page.find("var PROOF_ITERATIONS = 600000;"), std::string::npos);
}

}  // namespace
}  // namespace zuv41::web::broker
