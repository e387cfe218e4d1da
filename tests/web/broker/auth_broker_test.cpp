// The login broker over real HTTP, with a fake KRYL server on loopback.
#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/web/auth_support.hpp"
#include "web/broker/auth_broker.hpp"
#include "web/http/json.hpp"
#include "web/broker/pending_auth.hpp"
#include "web/http/timer_queue.hpp"

namespace zuv41::web::broker {
namespace {

using namespace std::chrono_literals;
using testing::AuthService;
using testing::bodyJson;
using testing::deadPort;
using testing::FakeKryl;
using testing::kToken;
using testing::sendCallbackNow;

// Username in the shape the init route accepts; the table in the first test shows that a bare
// ":.yorv" also passes, while a name with no colon or with an uppercase suffix is refused.
const std::string kUser = "ardent.vale:lumen-quartz.yorv";
// Sixty-four lowercase hex characters decode to the 32 bytes the approve route wants. The approve
// table shows 62 characters reported as "got 31, want 32".
const std::string kProof(64, 'a');

// A status of 0 with a null body means no HTTP answer came back. raw keeps the exact reply text,
// so tests can compare it byte for byte, trailing newline included.
struct Reply {
    int status = 0;
    Json body;
    std::string raw;
};

// Parsing is told not to throw, so a reply that is not JSON still gives a Reply whose raw text can
// be checked.
Reply reply(const HttpResult& result) {
    if (!result) return {};
    return {result->status, Json::parse(result->body, nullptr, false), result->body};
}

// Each request opens a fresh client from the service, so no connection state carries from one call
// to the next.
Reply post(AuthService& service, const std::string& path, const std::string& body) {
    auto client = service.client();
    return reply(client.post(path.c_str(), body, "application/json"));
}

Reply get(AuthService& service, const std::string& path) {
    auto client = service.client();
    return reply(client.get(path.c_str()));
}

// server_id is always srv-1; the init test reads it back as the stored ServerID.
std::string initBody(const std::string& username, const std::string& serverAddr) {
    return toJson(Json{{"username", username}, {"server_addr", serverAddr}, {"server_id", "srv-1"}});
}

// Starts a login and gives its code.
std::string startLogin(AuthService& service, const std::string& serverAddr, const std::string& username = kUser) {
    // EXPECT rather than ASSERT lets the calling test go on. value() falls back to "" when the
    // reply has no code.
    Reply r = post(service, "/api/auth/init", initBody(username, serverAddr));
    EXPECT_EQ(r.status, 200) << r.raw;
    return r.body.value("code", "");
}

Reply approve(AuthService& service, const std::string& code, const std::string& username = kUser,
              const std::string& proof = kProof) {
    // The fixed fingerprint is the value the API_AUTH_APPROVE audit line is expected to repeat.
    return post(service, "/api/auth/approve",
                toJson(Json{{"code", code}, {"proof", proof}, {"username", username}, {"fingerprint", "0f1e2d3c4b5a6978"}}));
}

// The code is appended without escaping; the callers here pass hex codes or the literal hostile
// strings under test.
Reply status(AuthService& service, const std::string& code) { return get(service, "/api/auth/status?code=" + code); }
Reply result(AuthService& service, const std::string& code) { return get(service, "/api/auth/result?code=" + code); }

// Only the first two rows are accepted, so exactly two logins end up stored, as the last check
// requires.
TEST(AuthBrokerInit, AcceptsIdentityFormsAndRefusesTheRest) {
    AuthService service;
    struct Case {
        std::string body;
        int status;
        std::string error;  // "" for success
        std::string audit;  // audit message of a refusal
    };
    const std::string format = std::string(kUsernameFormatError);
    const std::vector<Case> cases = {
        {initBody(kUser, "10.1.2.3:2222"), 200, "", ""},
        {initBody(":.yorv", "10.1.2.3:2222"), 200, "", ""},
        {initBody("ardent.vale.yorv", "10.1.2.3:2222"), 400, format, "Invalid username format"},
        {initBody("ardent.vale:lumen-quartz.YORV", "10.1.2.3:2222"), 400, format, "Invalid username format"},
        {initBody("", "10.1.2.3:2222"), 400, "Username is required", "Missing username"},
        {initBody(kUser, ""), 400, "Server address is required", "Missing server address"},
        {R"j({"username": 7})j", 400, "Invalid request format", "Invalid request format"},
        {"not json", 400, "Invalid request format", "Invalid request format"},
    };
    // Each refusal must give both the exact JSON error body and an audit entry that starts
    // "API_AUTH_ERROR: <message> - ".
    for (const Case& c : cases) {
        Reply r = post(service, "/api/auth/init", c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        if (c.error.empty()) {
            EXPECT_TRUE(r.body.value("success", false)) << c.body;
            continue;
        }
        // Every JSON reply from the broker ends with a newline after the serialised object.
        EXPECT_EQ(r.raw, toJson(Json{{"error", c.error}}) + "\n") << c.body;
        EXPECT_NE(service.auditLog().find("API_AUTH_ERROR: " + c.audit + " - "), std::string::npos) << c.body;
    }
    // This count holds only if the shared pending table starts empty for a new AuthService.
    EXPECT_EQ(pendingAuths().size(), 2u);
}

TEST(AuthBrokerInit, AnswersCodeAndVerifyURLFromTheHostHeaderAndRecordsTheHost) {
    AuthService service;
    auto client = service.client();
    // The Host header is set explicitly, so the verify URL and base URL checked below must come
    // from it.
    auto res = client.post("/api/auth/init", {{"Host", "broker.example:9990"}}, initBody(kUser, "10.1.2.3:2222"),
                           "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    Json body = Json::parse(res->body);
    const std::string code = body["code"];
    // The code is 64 characters, all lowercase hex.
    ASSERT_EQ(code.size(), 64u);
    EXPECT_EQ(code.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The expected body goes through the same toJson, so key order matches and only the values and
    // trailing newline are under test.
    EXPECT_EQ(res->body, toJson(Json{{"success", true},
                                     {"code", code},
                                     {"verify_url", "http://broker.example:9990/verify/" + code + "?user=" + kUser},
                                     {"expires_in", 300}}) +
                             "\n");
    EXPECT_EQ(service.server().requestHost(), "broker.example:9990");
    EXPECT_EQ(service.server().getBaseURL(), "http://broker.example:9990");

    auto stored = pendingAuths().lookup(code);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->Username, kUser);
    EXPECT_EQ(stored->ServerID, "srv-1");
    EXPECT_EQ(stored->CallbackURL, "http://10.1.2.3:2222/auth-callback/" + code);
    // The 300-second lifetime matches the expires_in of 300 in the reply.
    EXPECT_EQ(stored->ExpiresAt - stored->CreatedAt, 300s);
    // Only the start of the url= value is matched; the rest of the line is not checked.
    EXPECT_NE(service.auditLog().find("API_AUTH_INIT: Auth flow initiated via API - user=" + kUser + ", code=" +
                                      code + ", server=10.1.2.3:2222, url=http://broker.example:9990/verify/"),
              std::string::npos);

    // A second init makes another code.
    EXPECT_NE(startLogin(service, "10.1.2.3:2222"), code);
}

TEST(AuthBrokerInit, ControlCharactersInTheUsernameCannotForgeAuditLines) {
    AuthService service;
    // The username carries a newline followed by text shaped like a complete audit entry.
    const std::string forged = "x\n[2030-01-01T00:00:00Z] API_AUTH_RESULT: Auth result delivered - user=root:a.yorv";
    startLogin(service, "10.1.2.3:2222", forged);
    const std::string log = service.auditLog();
    // A raw newline followed by the forged entry would show that a second log line had been
    // injected.
    EXPECT_EQ(log.find("\n[2030-01-01T00:00:00Z] API_AUTH_RESULT"), std::string::npos) << log;
    // The newline is written as a backslash and n, which keeps the whole username on one audit
    // line.
    EXPECT_NE(service.auditLog().find("user=x\\n[2030"), std::string::npos);
}

TEST(AuthBrokerStatus, PendingThenUnknownCodesAreExpired) {
    AuthService service;
    const std::string code = startLogin(service, "10.1.2.3:2222");
    // After half a second, 300 − 0.5 = 299.5 seconds remain, and the reply gives 299, so the
    // remaining time is rounded down.
    service.clock().advance(500ms);
    Reply pending = status(service, code);
    EXPECT_EQ(pending.status, 200);
    EXPECT_EQ(pending.raw, toJson(Json{{"success", true}, {"status", "pending"}, {"username", kUser}, {"expires_in", 299}}) + "\n");
    Reply noResult = result(service, code);
    // Before approval, result answers pending without a success field, unlike status.
    EXPECT_EQ(noResult.raw, R"j({"status":"pending"})j" "\n");

    const std::string unknown(64, 'f');
    // An unknown code gets the same "expired" answer as one that lapsed. Neither route tells a
    // never-issued code apart from a removed one.
    EXPECT_EQ(status(service, unknown).raw, R"j({"success":true,"status":"expired"})j" "\n");
    EXPECT_EQ(result(service, unknown).raw, R"j({"status":"expired"})j" "\n");
    // An absent code parameter and an empty one are both refused with 400.
    for (const char* path : {"/api/auth/status", "/api/auth/result", "/api/auth/status?code="}) {
        Reply missing = get(service, path);
        EXPECT_EQ(missing.status, 400) << path;
        EXPECT_EQ(missing.raw, R"j({"error":"Missing code parameter"})j" "\n") << path;
    }
}

// Each stale login is stored directly, with no expiry timer, so only the route that finds it past
// its deadline can remove it.
TEST(AuthBrokerStatus, AnExpiredLoginFoundByAStepIsRemovedAndItsChannelClosed) {
    AuthService service;
    // Stored without a timer, already past its deadline.
    auto stale = [&](const std::string& code) {
        auto auth = std::make_shared<PendingAuth>();
        auth->Code = code;
        auth->Username = kUser;
        auth->ServerAddr = "127.0.0.1:1";
        // Created 301 seconds ago and due 1 second ago, so any lookup now sees it as expired.
        auth->CreatedAt = service.clock().now() - 301s;
        auth->ExpiresAt = service.clock().now() - 1s;
        auth->ResultChan = std::make_shared<ResultChannel>();
        auth->CallbackURL = callbackURL(auth->ServerAddr, code);
        pendingAuths().store(auth);
        return auth->ResultChan;
    };
    auto a = stale(std::string(64, '1'));
    EXPECT_EQ(status(service, std::string(64, '1')).raw, R"j({"success":true,"status":"expired"})j" "\n");
    // The status route removed the login and closed its result channel.
    EXPECT_TRUE(a->closed());
    auto b = stale(std::string(64, '2'));
    EXPECT_EQ(result(service, std::string(64, '2')).raw, R"j({"status":"expired"})j" "\n");
    EXPECT_TRUE(b->closed());
    auto c = stale(std::string(64, '3'));
    Reply late = approve(service, std::string(64, '3'));
    // The first approval of an expired login gets 410. Because that approval also removed it, the
    // repeat on the last line gets 404, like any unknown code.
    EXPECT_EQ(late.status, 410);
    EXPECT_EQ(late.raw, R"j({"error":"Authentication code expired"})j" "\n");
    EXPECT_TRUE(c->closed());
    EXPECT_EQ(pendingAuths().size(), 0u);
    EXPECT_EQ(approve(service, std::string(64, '3')).status, 404);
}

// The rows run in the order the checks do: each row passes every earlier check and fails the next
// one, so both the status and the audit text show which check fired.
TEST(AuthBrokerApprove, ChecksRunInOrderWithTheirStatusAndAudit) {
    AuthService service;
    // The callback would go to a port with no listener, but no row gets far enough to send it.
    const std::string code = startLogin(service, "127.0.0.1:" + std::to_string(deadPort()));
    auto body = [](const std::string& c, const std::string& proof, const std::string& user) {
        return toJson(Json{{"code", c}, {"proof", proof}, {"username", user}});
    };
    struct Case {
        std::string body;
        int status;
        std::string error;
        std::string audit;  // "message - details"
    };
    // z is 64 characters long but not hex, so it fails the format check while its length is even.
    const std::string z(64, 'z');
    // A proof of 63 characters is refused for its format, which means an odd length counts as bad
    // hex. A proof of 62 or 66 valid hex characters decodes to 31 or 33 bytes and is refused for
    // its length, so the format check comes first.
    const std::vector<Case> cases = {
        {"{", 400, "Invalid request format", "Invalid request format - 127.0.0.1"},
        {body("", "", ""), 400, "Missing code", "Missing code - 127.0.0.1"},
        {body(code, "", ""), 400, "Missing proof", "Missing proof - 127.0.0.1"},
        {body(code, z, ""), 400, "Missing username", "Missing username - 127.0.0.1"},
        {body(code, z, "nobody"), 400, std::string(kUsernameFormatError), "Invalid username format - 127.0.0.1"},
        {body(code, z, kUser), 400, "Invalid proof format", "Invalid proof format - 127.0.0.1"},
        {body(code, std::string(63, 'a'), kUser), 400, "Invalid proof format", "Invalid proof format - 127.0.0.1"},
        {body(code, std::string(62, 'a'), kUser), 400, "Invalid proof length", "Invalid proof length - got 31, want 32"},
        {body(code, std::string(66, 'a'), kUser), 400, "Invalid proof length", "Invalid proof length - got 33, want 32"},
        {body(std::string(64, 'e'), kProof, kUser), 404, "Invalid or expired code",
         "Invalid or expired code - " + std::string(64, 'e')},
        {body(code, kProof, "other.name:a-b.yorv"), 403, "Username mismatch",
         "Username mismatch - expected=" + kUser + ", got=other.name:a-b.yorv"},
    };
    for (const Case& c : cases) {
        Reply r = post(service, "/api/auth/approve", c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.raw, toJson(Json{{"error", c.error}}) + "\n") << c.body;
        // The audit entry ends right after its details, so the detail text must match in full.
        EXPECT_NE(service.auditLog().find("API_AUTH_ERROR: " + c.audit + "\n"), std::string::npos) << c.body;
    }
    // None of them touched the login.
    EXPECT_EQ(status(service, code).body["status"], "pending");
    // No refused approval wrote an approval entry.
    EXPECT_EQ(service.auditCount("API_AUTH_APPROVE"), 0u);
    // The proof never reaches the log.
    EXPECT_EQ(service.auditLog().find(std::string(62, 'a')), std::string::npos);
}

TEST(AuthBrokerApprove, CallbackPathDeliversExactlyTheCallbackAndEndsTheLogin) {
    AuthService service;
    FakeKryl kryl;
    const std::string code = startLogin(service, kryl.address());
    Reply r = approve(service, code);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.raw, R"j({"success":true,"message":"Authentication successful"})j" "\n");

    // One POST reaches the KRYL server. With no pepper or reason, its body holds only code,
    // success and username; the callback-sender test shows both keys added when they are set.
    auto received = kryl.received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].path, "/auth-callback/" + code);
    EXPECT_EQ(received[0].contentType, "application/json");
    EXPECT_EQ(received[0].body, toJson(Json{{"code", code}, {"success", true}, {"username", kUser}}));

    // A delivered callback ends the login: status and result say expired, and another approval
    // finds no code.
    EXPECT_EQ(status(service, code).body["status"], "expired");
    EXPECT_EQ(result(service, code).raw, R"j({"status":"expired"})j" "\n");
    EXPECT_EQ(approve(service, code).status, 404);
    // A successful approval writes two audit entries: one naming the fingerprint and one recording
    // the callback.
    EXPECT_EQ(service.auditCount("API_AUTH_APPROVE: Auth approved via zero-knowledge proof - user=" + kUser +
                                 ", code=" + code + ", fingerprint=0f1e2d3c4b5a6978"),
              1u);
    EXPECT_EQ(service.auditCount("API_AUTH_APPROVE: Auth approved with callback - user=" + kUser + ", code=" + code),
              1u);
}

TEST(AuthBrokerApprove, PollPathWhenTheCallbackFails) {
    // Nobody listening, and a KRYL server that answers 500.
    FakeKryl failing;
    failing.answer(500);
    // Both a refused connection and a 500 answer count as a failed callback, and both take the
    // same poll path.
    for (const std::string& addr : {"127.0.0.1:" + std::to_string(deadPort()), failing.address()}) {
        AuthService service;
        const std::string code = startLogin(service, addr);
        Reply r = approve(service, code);
        EXPECT_EQ(r.status, 200) << addr;
        // The login stays pending, so the KRYL server can still collect the result by polling.
        EXPECT_EQ(r.raw, R"j({"success":true,"message":"Authentication successful (callback pending)"})j" "\n");
        EXPECT_EQ(status(service, code).body["status"], "pending");

        // The first poll takes the approved result and ends the login, so the second poll already
        // finds it gone.
        EXPECT_EQ(result(service, code).raw,
                  toJson(Json{{"status", "approved"}, {"success", true}, {"username", kUser}}) + "\n");
        EXPECT_EQ(result(service, code).raw, R"j({"status":"expired"})j" "\n");
        EXPECT_EQ(status(service, code).body["status"], "expired");

        EXPECT_EQ(service.auditCount("API_AUTH_ERROR: Callback to KRYL server failed - user=" + kUser + ", error="), 1u);
        EXPECT_EQ(service.auditCount("API_AUTH_SUCCESS: Auth result sent to poller - user=" + kUser + ", code=" + code),
                  1u);
        EXPECT_EQ(service.auditCount("API_AUTH_RESULT: Auth result delivered - user=" + kUser), 1u);
    }
    // Only one request reached the failing server, so a failed callback is not retried within the
    // test.
    EXPECT_EQ(failing.received().size(), 1u);
}

TEST(AuthBrokerApprove, TwoApprovalsBeforeAPollLeaveOneResult) {
    AuthService service;
    const std::string code = startLogin(service, "127.0.0.1:" + std::to_string(deadPort()));
    EXPECT_EQ(approve(service, code).status, 200);
    // The second approval is still answered 200, but its result cannot be queued because the
    // channel already holds one.
    EXPECT_EQ(approve(service, code).body["message"], "Authentication successful (callback pending)");
    // The refused offer is audited as a warning, and only the first approval logs a success.
    EXPECT_EQ(service.auditCount("API_AUTH_WARNING: Result channel full - code=" + code), 1u);
    EXPECT_EQ(service.auditCount("API_AUTH_SUCCESS"), 1u);
    EXPECT_EQ(result(service, code).body["status"], "approved");
    EXPECT_EQ(result(service, code).body["status"], "expired");
}

TEST(AuthBrokerCancel, RemovesKnownCodesAndAnswersSuccessForAny) {
    AuthService service;
    FakeKryl kryl;
    const std::string code = startLogin(service, kryl.address());
    // The channel is taken before the cancel so the test can see that the cancel closed it.
    auto channel = pendingAuths().lookup(code)->ResultChan;
    EXPECT_EQ(post(service, "/api/auth/cancel", toJson(Json{{"code", code}})).raw, R"j({"success":true})j" "\n");
    EXPECT_TRUE(channel->closed());
    EXPECT_EQ(service.auditCount("API_AUTH_CANCEL: Auth cancelled via API - user=" + kUser + ", code=" + code), 1u);
    EXPECT_EQ(status(service, code).body["status"], "expired");
    EXPECT_EQ(approve(service, code).status, 404);

    // Cancelling an unknown code still answers success but writes no audit entry, which keeps the
    // cancel count at 1.
    Reply unknown = post(service, "/api/auth/cancel", toJson(Json{{"code", std::string(64, 'c')}}));
    EXPECT_EQ(unknown.status, 200);
    EXPECT_EQ(unknown.raw, R"j({"success":true})j" "\n");
    // A body that is not JSON and a body without a code are both refused, and neither is audited
    // as a cancel.
    EXPECT_EQ(post(service, "/api/auth/cancel", "[").raw, R"j({"error":"Invalid request format"})j" "\n");
    EXPECT_EQ(post(service, "/api/auth/cancel", "{}").raw, R"j({"error":"Missing code"})j" "\n");
    EXPECT_EQ(service.auditCount("API_AUTH_CANCEL"), 1u);
    // A cancel never calls the KRYL server back.
    EXPECT_TRUE(kryl.received().empty());  // the KRYL server is not called back
}

TEST(AuthBrokerPepper, StandsBehindTheTokenAndDerivesNothing) {
    AuthService service;
    const std::string body = toJson(Json{{"proof", kProof}});
    // With no token in the query, the route refuses before reading the proof.
    Reply anonymous = post(service, "/api/auth/pepper", body);
    EXPECT_EQ(anonymous.status, 401);
    EXPECT_EQ(anonymous.raw, R"j({"error":"Unauthorized"})j" "\n");

    const std::string path = "/api/auth/pepper?token=" + kToken;
    // With the token and a valid proof, the route answers 501 and derives nothing, while still
    // writing an audit entry.
    Reply stub = post(service, path, body);
    EXPECT_EQ(stub.status, 501);
    EXPECT_EQ(stub.raw, R"j({"message":"Pepper derivation requires additional implementation"})j" "\n");
    EXPECT_EQ(service.auditCount("API_AUTH_PEPPER: Pepper derivation requested - 127.0.0.1"), 1u);

    struct Case {
        std::string body;
        std::string error;
        std::string audit;
    };
    // Unlike approve, this route reports a 62-character hex proof as a format error, not a length
    // error; its unparsable-body audit message also differs from the reply text.
    for (const Case& c : std::vector<Case>{{"nope", "Invalid request format", "Invalid pepper request format"},
                                           {"{}", "Missing proof", "Missing proof"},
                                           {toJson(Json{{"proof", std::string(62, 'a')}}), "Invalid proof format",
                                            "Invalid proof format"},
                                           {toJson(Json{{"proof", std::string(64, 'g')}}), "Invalid proof format",
                                            "Invalid proof format"}}) {
        const std::string line = "API_AUTH_ERROR: " + c.audit + " - 127.0.0.1\n";
        // The count is taken before each row because two rows write the same audit line.
        const std::size_t before = service.auditCount(line);
        Reply r = post(service, path, c.body);
        EXPECT_EQ(r.status, 400) << c.body;
        EXPECT_EQ(r.raw, toJson(Json{{"error", c.error}}) + "\n") << c.body;
        EXPECT_EQ(service.auditCount(line), before + 1) << c.body;
    }
}

TEST(AuthBrokerRoutes, OtherMethodsAreRefused) {
    AuthService service;
    auto client = service.client();
    // The pepper path carries the token, like the accepted POST in the pepper test.
    const std::string token = "?token=" + kToken;
    for (const std::string& path : std::vector<std::string>{"/api/auth/init", "/api/auth/approve", "/api/auth/cancel",
                                   "/api/auth/pepper" + token}) {
        auto res = client.get(path.c_str());
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, 405) << path;
        EXPECT_EQ(res->body, R"j({"error":"Method not allowed"})j" "\n") << path;
    }
    // status and result take only GET; the dummy code=x keeps the missing-code check out of play.
    for (const char* path : {"/api/auth/status?code=x", "/api/auth/result?code=x"}) {
        auto res = client.post(path, "{}", "application/json");
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, 405) << path;
        EXPECT_EQ(res->body, R"j({"error":"Method not allowed"})j" "\n") << path;
    }
}

TEST(AuthBrokerExpiry, AnUntouchedLoginDisappearsAfter300SecondsAuditedOnce) {
    AuthService service;
    const std::string kept = startLogin(service, "10.1.2.3:2222");
    const std::string cancelled = startLogin(service, "10.1.2.3:2222");
    // The cancelled login's timer must not produce an expiry entry later; the final count of 1
    // checks this.
    post(service, "/api/auth/cancel", toJson(Json{{"code", cancelled}}));
    auto channel = pendingAuths().lookup(kept)->ResultChan;

    // At 299 seconds, one second is left and nothing has expired yet.
    service.advance(299s);
    EXPECT_EQ(status(service, kept).body["expires_in"], 1);
    EXPECT_EQ(service.auditCount("API_AUTH_EXPIRED"), 0u);

    // At exactly 300 seconds the timer removes the login, closes its channel and audits the expiry
    // once.
    service.advance(1s);
    EXPECT_EQ(pendingAuths().lookup(kept), nullptr);
    EXPECT_TRUE(channel->closed());
    EXPECT_EQ(service.auditCount("API_AUTH_EXPIRED"), 1u);
    EXPECT_EQ(service.auditCount("API_AUTH_EXPIRED: Auth request expired - code=" + kept + ", user=" + kUser), 1u);
    EXPECT_EQ(status(service, kept).body["status"], "expired");

    // Another 600 seconds adds no entry, and no timer is left queued, including the cancelled
    // login's.
    service.advance(600s);
    EXPECT_EQ(service.auditCount("API_AUTH_EXPIRED"), 1u);
    EXPECT_EQ(service.server().timers().pending(), 0u);
}

TEST(AuthBrokerTable, RacingRemoversCloseAChannelOnce) {
    // The table is cleared first so that only the "race" entry can be removed.
    pendingAuths().clear();
    auto auth = std::make_shared<PendingAuth>();
    auth->Code = "race";
    auth->ResultChan = std::make_shared<ResultChannel>();
    pendingAuths().store(auth);
    std::atomic<int> removed = 0;
    // The latch releases all eight threads together, so their removals really overlap.
    std::latch start(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            start.arrive_and_wait();
            if (removePendingAuth("race")) ++removed;
        });
    }
    for (auto& t : threads) t.join();
    // Exactly one thread removed the entry, and its channel ended up closed.
    EXPECT_EQ(removed, 1);
    EXPECT_TRUE(auth->ResultChan->closed());
    // Offering to a closed channel neither blocks nor fails.
    EXPECT_EQ(auth->ResultChan->offer(AuthResult{true, "u", {}, {}, {}, {}}), ResultChannel::Offer::Full);
    EXPECT_FALSE(auth->ResultChan->tryTake());
}

TEST(AuthBrokerTable, AClosedChannelStillHoldingAResultYieldsNothing) {
    ResultChannel channel;
    // The channel accepts one result while it is open.
    ASSERT_EQ(channel.offer(AuthResult{true, kUser, {}, {}, {}, {}}), ResultChannel::Offer::Taken);
    EXPECT_TRUE(channel.close());
    // Closing the channel discards the result it held: tryTake gets nothing afterwards.
    EXPECT_FALSE(channel.tryTake());

    // A poll that found the login just before a cancel or the expiry closed
    // its channel: the waiting result is not delivered.
    AuthService service;
    const std::string code(64, '4');
    auto auth = std::make_shared<PendingAuth>();
    auth->Code = code;
    auth->Username = kUser;
    auth->ServerAddr = "127.0.0.1:1";
    // The deadline is 300 seconds away, so the "expired" answer below can come only from the
    // closed channel.
    auth->CreatedAt = service.clock().now();
    auth->ExpiresAt = service.clock().now() + 300s;
    auth->ResultChan = std::make_shared<ResultChannel>();
    auth->CallbackURL = callbackURL(auth->ServerAddr, code);
    ASSERT_EQ(auth->ResultChan->offer(AuthResult{true, kUser, {}, {}, {}, {}}), ResultChannel::Offer::Taken);
    auth->ResultChan->close();
    pendingAuths().store(auth);
    EXPECT_EQ(result(service, code).raw, R"j({"status":"expired"})j" "\n");
    // No result was delivered, so no result entry is written. The entry has no timer, so the test
    // clears the table itself.
    EXPECT_EQ(service.auditCount("API_AUTH_RESULT"), 0u);
    pendingAuths().clear();
}

TEST(AuthCallbackSender, OnlyStatus200IsDelivered) {
    FakeKryl kryl;
    const std::string url = callbackURL(kryl.address(), "c0de");
    ASSERT_TRUE(sendCallbackNow(url, "c0de", true, kUser, "00ff", "why"));
    ASSERT_EQ(kryl.received().size(), 1u);
    // A non-empty pepper and reason are added to the callback body after code, success and
    // username.
    EXPECT_EQ(kryl.received()[0].body, toJson(Json{{"code", "c0de"}, {"success", true}, {"username", kUser},
                                                   {"pepper", "00ff"}, {"reason", "why"}}));
    // Other 2xx codes and a redirect are failures too; the error message names the status
    // received.
    for (int code : {201, 204, 302, 500}) {
        kryl.answer(code);
        auto st = sendCallbackNow(url, "c0de", true, kUser, "", "");
        ASSERT_FALSE(st) << code;
        EXPECT_EQ(st.error().message, "callback returned status " + std::to_string(code));
    }
    // A refused connection also fails the send.
    EXPECT_FALSE(sendCallbackNow(callbackURL("127.0.0.1:" + std::to_string(deadPort()), "c0de"), "c0de", true,
                                 kUser, "", ""));
}

TEST(AuthCallbackSender, AddressesThatWouldAlterTheRequestAreRefusedUnsent) {
    FakeKryl kryl;
    const std::string addr = kryl.address();
    // Each address would add a header, user information, whitespace, an empty host or port 99999
    // to the request. Each is refused, and the last check shows nothing was sent.
    for (const std::string& bad : {addr + "/x\r\nX-Injected: 1", "user@" + addr, addr + " x", std::string(":80"),
                                   addr.substr(0, addr.find(':')) + ":99999"}) {
        auto st = sendCallbackNow(callbackURL(bad, "c0de"), "c0de", true, kUser, "", "");
        EXPECT_FALSE(st) << bad;
    }
    // An https URL is refused as well.
    EXPECT_FALSE(sendCallbackNow("https://" + addr + "/auth-callback/c0de", "c0de", true, kUser, "", ""));
    EXPECT_TRUE(kryl.received().empty());
}

TEST(AuthCallbackSender, GivesUpOnAPeerThatNeverAnswers) {
    std::latch release(1);
    Router routes;
    // The handler blocks until the latch opens, so the peer accepts the request but never answers
    // it.
    routes.handle("/auth-callback/", [&](const Request&, Response& res) {
        release.wait();
        res.status = 200;
    });
    zuv41::test::TestHttpServer silent(std::move(routes));
    const int port = silent.port();
    auto st = sendCallbackNow(callbackURL("127.0.0.1:" + std::to_string(port), "c0de"), "c0de", true, kUser, "",
                              "", CallbackSettings{std::chrono::milliseconds(200), {}});
    // The latch opens only after the send has given up, which frees the handler so the server can
    // stop.
    release.count_down();
    silent.stop();
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message.find("no answer within 200 ms"), std::string::npos) << st.error().message;
}

TEST(TimerQueueTest, RunsEntriesInDeadlineOrderOnDrainAndDropsTheRestOnStop) {
    testing::ManualClock clock;
    TimerQueue timers;
    // The queue reads time from the manual clock, so deadlines pass only when the test advances
    // it.
    timers.setClock([&] { return clock.now(); });
    std::vector<int> ran;
    std::mutex lock;
    auto record = [&](int n) {
        return [&, n] {
            std::lock_guard guard(lock);
            ran.push_back(n);
        };
    };
    const TimePoint t0 = clock.now();
    // Entry i gets the deadline t0 + (i + 1) seconds, and they are scheduled in reverse order, so
    // the queue cannot rely on the order of scheduling.
    for (int i = 999; i >= 0; --i) timers.schedule(t0 + std::chrono::seconds(i + 1), record(i));
    // -1 shares the 1-second deadline with entry 0 but is scheduled after it, so ties run in
    // scheduling order.
    timers.schedule(t0 + 1s, record(-1));  // same deadline as 0, scheduled later
    // The earliest deadline is t0 + 1 s, so a drain at t0 runs nothing.
    timers.drain();
    EXPECT_TRUE(ran.empty());
    // At t0 + 500 s, entries 0 through 499 are due (500 entries), plus -1, which makes 501.
    clock.advance(500s);
    timers.drain();
    ASSERT_EQ(ran.size(), 501u);
    EXPECT_EQ(ran[0], 0);
    EXPECT_EQ(ran[1], -1);
    // From index 1 the sequence reads -1, 1, 2, … 499, which is sorted.
    EXPECT_TRUE(std::is_sorted(ran.begin() + 1, ran.end()));
    // Entries 500 to 999 are still waiting.
    EXPECT_EQ(timers.pending(), 500u);
    // stop drops the 500 waiting entries without running them.
    timers.stop();
    EXPECT_EQ(timers.pending(), 0u);
    // An entry scheduled after stop is dropped, even though its deadline has already passed.
    timers.schedule(t0, record(5000));  // after stop: dropped
    timers.drain();
    EXPECT_EQ(ran.size(), 501u);
}

}  // namespace
}  // namespace zuv41::web::broker
