// The bound on pending logins, over real HTTP: past it /api/auth/init is
// refused and nothing changes; expired logins never keep a new one out.
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/web/auth_support.hpp"
#include "web/broker/auth_broker.hpp"
#include "web/broker/pending_auth.hpp"

namespace zuv41::web::broker {
namespace {

using namespace std::chrono_literals;
using testing::AuthService;

class PendingLoginsBoundTest : public ::testing::Test {
protected:
    PendingLoginsBoundTest() { pendingAuths().setLimit(2); }
    ~PendingLoginsBoundTest() override { pendingAuths().setLimit(kMaxPendingLogins); }

    // A login for `first`.lovelace.
    test::HttpResult init(const std::string& first) {
        return service_.client().post("/api/auth/init",
                                      R"({"username": ")" + first + R"(.lovelace:stone-river-jade.yorv", )"
                                                                    R"("server_addr": "127.0.0.1:9"})",
                                      "application/json");
    }

    AuthService service_;
};

TEST_F(PendingLoginsBoundTest, PastTheBoundInitIsRefusedAndNothingChanges) {
    ASSERT_EQ(init("alice")->status, 200);
    ASSERT_EQ(init("bob")->status, 200);

    auto refused = init("carol");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
    EXPECT_EQ(refused->body, "{\"error\":\"Too many pending requests\"}\n");
    EXPECT_EQ(pendingAuths().size(), 2u);
    EXPECT_EQ(service_.server().timers().pending(), 2u);
    EXPECT_EQ(service_.auditCount("API_AUTH_INIT"), 2u);
    EXPECT_EQ(service_.auditCount("carol"), 0u);
    EXPECT_EQ(service_.client().get("/health")->status, 200);

    // Once they expire (their timers run), new logins are taken again.
    service_.advance(kAuthLifetime + 1s);
    EXPECT_EQ(pendingAuths().size(), 0u);
    EXPECT_EQ(init("carol")->status, 200);
}

TEST_F(PendingLoginsBoundTest, ExpiredLoginsAreRemovedBeforeTheBoundIsChecked) {
    // Two logins past their expiry whose timers have not run (none was set).
    std::vector<std::shared_ptr<ResultChannel>> channels;
    for (const char* code : {"old-1", "old-2"}) {
        auto auth = std::make_shared<PendingAuth>();
        auth->Code = code;
        auth->Username = "ghost";
        auth->CreatedAt = service_.clock().now() - kAuthLifetime - 1s;
        auth->ExpiresAt = service_.clock().now() - 1ms;
        auth->ResultChan = std::make_shared<ResultChannel>();
        channels.push_back(auth->ResultChan);
        pendingAuths().store(auth);
    }

    auto accepted = init("alice");
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->status, 200) << accepted->body;
    EXPECT_EQ(pendingAuths().size(), 1u);
    EXPECT_FALSE(pendingAuths().lookup("old-1"));
    // Closed and reported as their timers would have.
    for (const auto& channel : channels) EXPECT_TRUE(channel->closed());
    EXPECT_EQ(service_.auditCount("API_AUTH_EXPIRED: Auth request expired - code=old-"), 2u);
}

}  // namespace
}  // namespace zuv41::web::broker
