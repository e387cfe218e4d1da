// Callbacks to KRYL servers that do not answer, over real HTTP: they are
// awaited without holding a thread, so derivations go on meanwhile, and a
// name lookup that never ends is cut at the callback's deadline.
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/pepper.hpp"
#include "tests/web/auth_support.hpp"
#include "web/broker/auth_broker.hpp"
#include "web/broker/verify_flow.hpp"
#include "web/http/json.hpp"

namespace zuv41::web::broker {
namespace {

using namespace std::chrono_literals;
using testing::AuthService;
using testing::FakeKryl;
using testing::SilentKryl;

const std::string kUser = "ardent.vale:lumen-quartz.yorv";
const std::string kProof(64, 'a');
const std::string kSecretBody = R"j({"master_secret":"Quiet-Harbour-42","passphrase":"tide"})j";

std::string startLogin(AuthService& service, const std::string& serverAddr) {
    auto res = service.client().post(
        "/api/auth/init", toJson(Json{{"username", kUser}, {"server_addr", serverAddr}, {"server_id", "srv-1"}}),
        "application/json");
    EXPECT_TRUE(res && res->status == 200);
    return res ? Json::parse(res->body).value("code", "") : "";
}

std::string approveBody(const std::string& code) {
    return toJson(Json{{"code", code}, {"proof", kProof}, {"username", kUser}, {"fingerprint", "0f1e"}});
}

std::string verifyTarget(const std::string& code) { return "/verify/" + code + "?user=" + kUser; }

TEST(CallbackWait, UnansweredCallbacksLeaveTheComputePoolToDerivations) {
    AuthService service([](Server& server) {
        // Far longer than the test: the callbacks stay pending until the
        // silent server hangs up.
        server.handle("/api/auth/approve", approveRoute(server, CallbackSettings{std::chrono::minutes(10), {}}));
    });
    std::vector<std::future<HttpResult>> approvals;
    // Declared after the approvals: should the test stop early, it hangs up
    // before they are waited for.
    SilentKryl silent;
    // More callbacks than the pool has threads.
    const std::size_t stuck = service.server().computePool().size() + 2;
    for (std::size_t i = 0; i < stuck; ++i) {
        const std::string code = startLogin(service, silent.address());
        approvals.push_back(std::async(std::launch::async, [&service, code] {
            return service.client().post("/api/auth/approve", approveBody(code), "application/json");
        }));
    }
    ASSERT_TRUE(silent.waitForConnections(stuck));

    // While they wait, a secret-based approval derives its pepper and
    // reaches its own KRYL server.
    FakeKryl kryl;
    const std::string code = startLogin(service, kryl.address());
    auto client = service.client();
    client.setTimeout(120s);
    auto verified = client.post(verifyTarget(code), kSecretBody, "application/json");
    ASSERT_TRUE(verified);
    EXPECT_EQ(verified->status, 200) << verified->body;
    ASSERT_EQ(kryl.received().size(), 1u);
    EXPECT_EQ(kryl.received()[0].path, "/auth-callback/" + code);
    for (auto& approval : approvals) {
        EXPECT_EQ(approval.wait_for(0s), std::future_status::timeout);
    }

    // The silent server hangs up: every approval reports its callback as
    // pending, and the poller gets the result.
    silent.hangUp();
    for (auto& approval : approvals) {
        HttpResult res = approval.get();
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->body, R"j({"success":true,"message":"Authentication successful (callback pending)"})j" "\n");
    }
    EXPECT_EQ(service.auditCount("API_AUTH_ERROR: Callback to KRYL server failed - user=" + kUser), stuck);
    EXPECT_EQ(service.auditCount("API_AUTH_SUCCESS: Auth result sent to poller"), stuck);
}

// A lookup that never gives an answer, as a resolver whose servers are
// gone; it counts the names it was asked for.
NameLookup hangingLookup(std::shared_ptr<std::atomic<int>> asked) {
    return [asked](std::string, std::string) -> boost::asio::awaitable<std::expected<Endpoints, std::string>> {
        ++*asked;
        boost::asio::steady_timer never(co_await boost::asio::this_coro::executor, std::chrono::hours(24));
        co_await never.async_wait(boost::asio::use_awaitable);
        co_return std::unexpected(std::string("unreachable"));
    };
}

TEST(CallbackWait, ANameLookupThatHangsIsCutAtTheDeadline) {
    auto asked = std::make_shared<std::atomic<int>>(0);
    const CallbackSettings settings{100ms, hangingLookup(asked)};
    AuthService service([&](Server& server) {
        server.handle("/api/auth/approve", approveRoute(server, settings));
        auto flow = std::make_shared<VerifyFlow>(server, [](std::string_view secret, std::string_view passphrase) {
            return core::DerivePepper(secret, passphrase);
        });
        flow->callbacks = settings;
        server.handle(std::string(kVerifyPrefix), verifyRoute(flow));
    });
    const std::string address = "kryl.invalid:2222";

    struct Case {
        std::string route;
        int status;
        std::string reply;
        std::string audit;
    };
    const std::vector<Case> cases = {
        {"/api/auth/approve", 200,
         R"j({"success":true,"message":"Authentication successful (callback pending)"})j" "\n",
         "API_AUTH_ERROR: Callback to KRYL server failed"},
        {"/verify/", 500, R"j({"success":false,"error":"Failed to notify KRYL server. Please try again."})j" "\n",
         "AUTH_ERROR: Callback to KRYL server failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.route);
        const std::string code = startLogin(service, address);
        const bool approve = c.route == "/api/auth/approve";
        auto res = service.client().post(approve ? c.route : verifyTarget(code),
                                         approve ? approveBody(code) : kSecretBody, "application/json");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
        EXPECT_EQ(res->body, c.reply);
        EXPECT_EQ(service.auditCount(c.audit + " - user=" + kUser + ", error=callback to http://" + address +
                                     "/auth-callback/" + code + ": no answer within 100 ms"),
                  1u);
        // The login waits for another try or the poller.
        EXPECT_NE(pendingAuths().lookup(code), nullptr);
    }
    EXPECT_EQ(asked->load(), 2);
    // The abandoned lookups hold nothing the service needs.
    auto health = service.client().get("/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
}

}  // namespace
}  // namespace zuv41::web::broker
