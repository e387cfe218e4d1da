// Hostile requests to the login broker and the verify URL, over real HTTP:
// each row names the fault it guards against, checks the exact reply and its
// headers, and the service must still answer /health afterwards.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/web/auth_support.hpp"
#include "tests/web/hostile_support.hpp"
#include "web/broker/auth_broker.hpp"
#include "web/http/json.hpp"
#include "web/broker/pending_auth.hpp"
#include "web/broker/verify_flow.hpp"

namespace zuv41::web::broker {
namespace {

using namespace std::chrono_literals;
using testing::AuthService;
using testing::deadPort;
using testing::FakeKryl;
using Row = testing::HostileRow;
using testing::expectHostileRow;

const std::string kUser = "ardent.vale:lumen-quartz.yorv";
const std::string kSecret = "Quiet-Harbour-42";

std::string initBody(const std::string& serverAddr) {
    return toJson(Json{{"username", kUser}, {"server_addr", serverAddr}, {"server_id", "srv-1"}});
}

std::string startLogin(AuthService& service, const std::string& serverAddr) {
    auto res = service.client().post("/api/auth/init", initBody(serverAddr), "application/json");
    EXPECT_TRUE(res && res->status == 200) << (res ? res->body : "no reply");
    return res && res->status == 200 ? Json::parse(res->body).value("code", "") : "";
}

std::string verifyTarget(const std::string& code) { return "/verify/" + code + "?user=" + kUser; }

std::string secretBody() { return toJson(Json{{"master_secret", kSecret}, {"passphrase", ""}}); }

std::string errorJson(const std::string& text) { return toJson(Json{{"error", text}}) + "\n"; }

void expectHealthy(AuthService& service, const std::string& row) {
    auto health = service.client().get("/health");
    ASSERT_TRUE(health) << row;
    EXPECT_EQ(health->status, 200) << row;
}

void expectRow(AuthService& service, const Row& row) {
    expectHostileRow([&service] { return service.client(); }, row);
}

TEST(BrokerHostileInput, InitTakesOnlyHostAndPortAsTheKrylAddress) {
    AuthService service;
    // Accepted: a name, a dotted IPv4 address or a bracketed IPv6 address,
    // each with or without a port.
    for (const char* good : {"kryl.example.com:2222", "kryl-01", "10.0.0.7", "10.0.0.7:1", "10.0.0.7:65535",
                             "[::1]:8080", "[2001:db8::7]", "[::ffff:10.0.0.7]:22", "localhost:9"}) {
        EXPECT_FALSE(startLogin(service, good).empty()) << good;
    }
    const std::size_t stored = pendingAuths().size();
    const std::size_t inits = service.auditCount("API_AUTH_INIT");

    std::string longName;
    for (int i = 0; i < 4; ++i) longName += std::string(63, 'a') + ".";
    longName += "example";
    // Refused before a code is made: each would put something other than
    // host[:port] into the callback URL, or names no usable port.
    const std::vector<std::string> bad = {
        "10.0.0.7:8080/admin/reset?x=",  // a path and a query of the caller's choice
        "10.0.0.7/",
        "10.0.0.7?x=1",
        "10.0.0.7#frag",
        "admin@10.0.0.7:80",             // user information
        "admin:pw@10.0.0.7:80",
        "10.0.0.7 :80",                  // white space
        " 10.0.0.7",
        "10.0.0.7:80\r\nX-Injected: 1",  // control characters
        std::string("10.0.0.7\0:80", 11),
        "\x1b[31mkryl",
        "10.0.0.7:0",                    // ports out of range or not plain decimal
        "10.0.0.7:65536",
        "10.0.0.7:",
        "10.0.0.7:+80",
        "10.0.0.7:080",
        "10.0.0.7:8o",
        "http://10.0.0.7:80",            // a scheme
        "::1",                           // IPv6 without brackets
        "[::1",
        "[::1]x",
        "[::1]:",
        "[fe80::1%25eth0]:80",           // a zone
        "[kryl.example]:80",
        "[]",
        "999.0.0.1",                     // numbers that are no IPv4 address
        "1.2.3:80",
        "10.0.0.07",
        "-kryl.example",                 // malformed names
        "kryl-.example",
        "kryl..example",
        "kryl.example.",
        "kr_yl.example",
        "kryl.exämple",
        std::string(64, 'a') + ".example",  // a label over 63 characters
        longName,                          // a name over 253 characters
    };
    for (const std::string& addr : bad) {
        expectRow(service, {"server_addr " + quoteText(addr), "POST", "/api/auth/init", initBody(addr), 400,
                            errorJson("Invalid server address")});
    }
    EXPECT_EQ(pendingAuths().size(), stored);
    EXPECT_EQ(service.auditCount("API_AUTH_INIT"), inits);
    EXPECT_EQ(service.auditCount("API_AUTH_ERROR: Invalid server address - 127.0.0.1\n"), bad.size());
}

TEST(BrokerHostileInput, TheOtherAuthRoutesRefuseOrIgnoreHostileValues) {
    AuthService service;
    const std::string code = startLogin(service, "127.0.0.1:" + std::to_string(deadPort()));
    const std::string hostile = "%0a%1b%5b31m%00";
    const std::vector<Row> rows = {
        {"control bytes in a status code", "GET", "/api/auth/status?code=" + hostile, "", 200,
         R"j({"success":true,"status":"expired"})j" "\n"},
        {"control bytes in a result code", "GET", "/api/auth/result?code=" + hostile, "", 200,
         R"j({"status":"expired"})j" "\n"},
        {"a code far too long", "GET", "/api/auth/status?code=" + std::string(8000, 'a'), "", 200,
         R"j({"success":true,"status":"expired"})j" "\n"},
        {"an array for a body", "POST", "/api/auth/cancel", "[1,2]", 400, errorJson("Invalid request format")},
        {"a number for the code", "POST", "/api/auth/cancel", R"j({"code": 5})j", 400,
         errorJson("Invalid request format")},
        {"deeply nested JSON", "POST", "/api/auth/approve", std::string(5000, '[') + std::string(5000, ']'), 400,
         errorJson("Invalid request format")},
        {"a proof that is no hex", "POST", "/api/auth/approve",
         toJson(Json{{"code", code}, {"proof", std::string(64, 'g')}, {"username", kUser}}), 400,
         errorJson("Invalid proof format")},
        {"approval for another user", "POST", "/api/auth/approve",
         toJson(Json{{"code", code}, {"proof", std::string(64, 'a')}, {"username", "mallory.x:a-b-c.yorv"}}), 403,
         errorJson("Username mismatch")},
        {"the wrong method", "DELETE", "/api/auth/init", "", 405, errorJson("Method not allowed")},
    };
    for (const Row& row : rows) expectRow(service, row);
    // The login is untouched by all of it.
    auto status = service.client().get("/api/auth/status?code=" + code);
    ASSERT_TRUE(status);
    EXPECT_EQ(Json::parse(status->body).value("status", ""), "pending");
}

TEST(BrokerHostileInput, TheVerifyURLRefusesHostileValues) {
    AuthService service;
    const std::string code = startLogin(service, "127.0.0.1:" + std::to_string(deadPort()));
    const std::vector<Row> rows = {
        {"markup in an unknown code", "GET", "/verify/%3Cscript%3E?user=" + kUser, "", 404,
         "Invalid or expired authentication code", true},
        {"control bytes in the code", "GET", "/verify/%0a%1b?user=" + kUser, "", 404,
         "Invalid or expired authentication code", true},
        {"markup as the user", "GET", "/verify/" + code + "?user=%3Cscript%3E", "", 403, "Username mismatch", true},
        {"a body that is no JSON", "POST", verifyTarget(code), "{\"master_secret\":", 400,
         errorJson("Invalid request format")},
        {"a secret of the wrong type", "POST", verifyTarget(code), R"j({"master_secret": ["x"]})j", 400,
         errorJson("Invalid request format")},
        {"another user on POST", "POST", "/verify/" + code + "?user=mallory.x:a-b-c.yorv", secretBody(), 403,
         errorJson("Username mismatch")},
        {"an unknown method", "PATCH", verifyTarget(code), "", 405, "Method not allowed\n"},
    };
    for (const Row& row : rows) expectRow(service, row);
    // The page of the real login is a page too: framing refused, not cached
    // as a secret (it holds none).
    auto page = service.client().get(verifyTarget(code));
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->header("X-Frame-Options"), "DENY");
    EXPECT_EQ(page->header("Cache-Control"), "");
}

// ---- One derivation per code -------------------------------------------------

// Stands in for the pepper derivation: the first call waits until released
// and then ends the way the test chose; later calls answer at once.
class HeldDerivation {
public:
    enum class Ending { Pepper, Failure, Exception };

    explicit HeldDerivation(Ending first) : first_(first) {}

    Result<crypto::SecureBytes> derive() {
        std::unique_lock lock(lock_);
        const int call = ++calls_;
        changed_.notify_all();
        if (call == 1) {
            changed_.wait(lock, [&] { return released_; });
            if (first_ == Ending::Failure) return fail("derivation failed");
            if (first_ == Ending::Exception) throw std::runtime_error("derivation threw");
        }
        crypto::SecureBytes pepper(32);
        return pepper;
    }
    // False when the calls have not come within a minute (something is broken).
    bool waitForCalls(int n) {
        std::unique_lock lock(lock_);
        return changed_.wait_for(lock, std::chrono::minutes(1), [&] { return calls_ >= n; });
    }
    int calls() {
        std::lock_guard lock(lock_);
        return calls_;
    }
    void release() {
        std::lock_guard lock(lock_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    const Ending first_;
    int calls_ = 0;
    bool released_ = false;
};

// Sends a request on a connection of its own and closes it at once, without
// waiting for the answer.
void sendAndHangUp(int port, const std::string& target, const std::string& body) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    const std::string request = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    ::close(fd);
}

TEST(VerifyInFlight, ASecondVerificationOfACodeIsRefusedUntilTheFirstHasEnded) {
    struct Case {
        std::string name;
        HeldDerivation::Ending ending;
        bool hangUp;              // the first caller leaves before its answer
        int status;               // of the first verification
        std::string reply;
    };
    const std::vector<Case> cases = {
        {"callback fails", HeldDerivation::Ending::Pepper, false, 500,
         R"j({"success":false,"error":"Failed to notify KRYL server. Please try again."})j" "\n"},
        {"derivation fails", HeldDerivation::Ending::Failure, false, 500,
         R"j({"success":false,"error":"Failed to derive authentication material"})j" "\n"},
        {"derivation throws", HeldDerivation::Ending::Exception, false, 500, "Internal Server Error\n"},
        {"caller gone", HeldDerivation::Ending::Pepper, true, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto held = std::make_shared<HeldDerivation>(c.ending);
        std::shared_ptr<VerifyFlow> flow;
        AuthService service([&](Server& server) {
            flow = std::make_shared<VerifyFlow>(server, [held](std::string_view, std::string_view) {
                return held->derive();
            });
            server.handle(std::string(kVerifyPrefix), verifyRoute(flow));
        });
        FakeKryl kryl;
        kryl.answer(500);
        const std::string code = startLogin(service, kryl.address());
        const std::string target = verifyTarget(code);

        std::future<HttpResult> first;
        if (c.hangUp) {
            sendAndHangUp(service.port(), target, secretBody());
        } else {
            first = std::async(std::launch::async, [&] {
                return service.client().post(target, secretBody(), "application/json");
            });
        }
        if (!held->waitForCalls(1)) {
            held->release();
            FAIL() << "the first verification never reached its derivation";
        }

        // While the first derivation runs, a second one for the code is
        // refused at once and derives nothing.
        auto second = service.client().post(target, secretBody(), "application/json");
        ASSERT_TRUE(second);
        EXPECT_EQ(second->status, 429);
        EXPECT_EQ(second->body, R"j({"error":"Verification already in progress"})j" "\n");
        EXPECT_EQ(held->calls(), 1);
        EXPECT_NE(service.auditLog().find("AUTH_ERROR: Verification already in progress - 127.0.0.1"),
                  std::string::npos);

        held->release();
        if (c.hangUp) {
            // No answer to wait for: the mark goes once the abandoned
            // verification has run its course.
            const auto deadline = std::chrono::steady_clock::now() + 60s;
            while (flow->inFlight.running(code) && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::yield();
            }
            EXPECT_FALSE(flow->inFlight.running(code));
        } else {
            HttpResult ended = first.get();
            ASSERT_TRUE(ended);
            EXPECT_EQ(ended->status, c.status);
            EXPECT_EQ(ended->body, c.reply);
        }

        // Once it has ended, the next verification runs and completes.
        kryl.answer(200);
        auto next = service.client().post(target, secretBody(), "application/json");
        ASSERT_TRUE(next);
        EXPECT_EQ(next->status, 200) << next->body;
        EXPECT_EQ(next->body,
                  R"j({"success":true,"message":"Authentication successful! You can close this window."})j" "\n");
        EXPECT_EQ(held->calls(), 2);
        expectHealthy(service, c.name);
    }
}

}  // namespace
}  // namespace zuv41::web::broker
