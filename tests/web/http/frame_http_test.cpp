// The frame over real HTTP on 127.0.0.1: token guard, routing rules, health,
// failing handlers and concurrent slow requests.
// g++ 12 takes the coroutine frames' own operator new and delete for a
// mismatch once it inlines them at -O2; they are a matching pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "tests/web/frame_support.hpp"
#include "web/http/reply.hpp"

namespace zuv41::web::http {
namespace {

using testing::kToken;
using testing::RunningServer;
using testing::ScratchDirectory;

// Answers "<name> <path>" so a test sees which handler ran on which path.
Handler echo(std::string name) {
    // The lambda captures name by value, so the returned handler keeps its own copy after echo
    // returns. For example, echo("verify") answering "/verify/abc" gives "verify /verify/abc".
    return [name](const Request& req, Response& res) {
        res.setContent(name + " " + req.path, "text/plain");
    };
}

// Each case sends one request to a single token-guarded route on its own client. The cases show
// how the token is picked: a non-empty first "token" query value decides on its own; an empty
// query value falls back to the X-Access-Token header. The comparison is whole and case-sensitive.
TEST(FrameToken, QueryFirstThenHeaderComparedWhole) {
    // scratch is what auditLog() reads back at the end to count the logged rejections.
    ScratchDirectory scratch;
    audit::Logger logger = audit::NewLogger(true);
    // runs counts the times the guarded handler is entered. It is atomic because the handler runs
    // on server threads while the test thread reads it.
    std::atomic<int> runs{0};
    RunningServer running(
        [&](Server& s) {
            s.handle("/guarded", s.requireToken([&](const Request&, Response& res) {
                ++runs;
                res.setContent("inside", "text/plain");
            }));
        },
        &logger);

    // shortToken is a prefix of the real token. Its rejection shows that the check is not a prefix
    // match.
    const std::string shortToken = kToken.substr(0, kToken.size() - 1);
    std::string upper = kToken;
    // Each char is cast to unsigned char before std::toupper, because a negative value other than
    // EOF is not a valid argument to it.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        std::string name;
        std::string target;
        std::string header;  // X-Access-Token, "" for none
        int status;
    };
    // "wrong query beats right header" shows that a non-empty query token is used even when the
    // header holds the right one. "wrong first query value" and "query among others" together show
    // that only the first token parameter counts and later duplicates are ignored.
    const std::vector<Case> cases = {
        {"query", "/guarded?token=" + kToken, "", 200},
        {"header", "/guarded", kToken, 200},
        {"empty query falls back to header", "/guarded?token=", kToken, 200},
        {"query among others", "/guarded?a=1&token=" + kToken + "&token=x", "", 200},
        {"wrong query beats right header", "/guarded?token=ab", kToken, 401},
        {"wrong first query value", "/guarded?token=x&token=" + kToken, "", 401},
        {"empty query, no header", "/guarded?token=", "", 401},
        {"nothing", "/guarded", "", 401},
        {"one character short (query)", "/guarded?token=" + shortToken, "", 401},
        {"one character short (header)", "/guarded", shortToken, 401},
        {"one character long", "/guarded?token=" + kToken + "0", "", 401},
        {"upper case", "/guarded?token=" + upper, "", 401},
    };
    // expectedRuns counts the 200 cases handled so far. After each case, runs must equal it, which
    // proves the handler never ran for a 401.
    int expectedRuns = 0;
    for (const auto& c : cases) {
        auto client = running.client();
        Headers headers;
        // An empty header field in the table means the header is left out, not sent empty.
        if (!c.header.empty()) headers.emplace("X-Access-Token", c.header);
        auto res = client.get(c.target.c_str(), headers);
        // The ASSERT stops the case on a failed exchange before res is dereferenced below.
        ASSERT_TRUE(res) << c.name;
        EXPECT_EQ(res->status, c.status) << c.name;
        if (c.status == 200) {
            ++expectedRuns;
            EXPECT_EQ(res->body, "inside") << c.name;
        } else {
            // Every rejection gets the same JSON body with a trailing newline, whichever check
            // failed.
            EXPECT_EQ(res->body, "{\"error\":\"Unauthorized\"}\n") << c.name;
            EXPECT_EQ(res->header("Content-Type"), "application/json") << c.name;
        }
        EXPECT_EQ(runs.load(), expectedRuns) << c.name << ": the handler ran for a rejected request";
    }

    // Every rejection is audited with the path without its query.
    const std::string log = scratch.auditLog();
    std::size_t rejected = 0;
    // Advancing at by one after each hit moves the search past the match just found, so each log
    // line is counted once. The searched text has no query, so a line that logged the query would
    // not be counted.
    for (std::size_t at = 0; (at = log.find("API: GET /guarded from 127.0.0.1 - Status: 401\n", at)) != std::string::npos;
         ++at) {
        ++rejected;
    }
    // The table holds 12 cases, 4 of them 200, so 8 rejections must each leave exactly one line.
    EXPECT_EQ(rejected, 8u) << log;
    // The token must not appear anywhere in the log, whether the request was accepted or rejected.
    EXPECT_EQ(log.find(kToken), std::string::npos);
}

// Every target either holds double slashes or dot segments, or names a registered subtree root
// without its trailing slash. Each one gets a 301 to the cleaned path with the query kept.
// Examples: "/a/../b?q" becomes "/b?q"; ".." above the root stays at the root, so
// "/../../etc/passwd" becomes "/etc/passwd"; "/static/x/.." keeps its trailing slash as
// "/static/".
TEST(FrameRouter, RedirectsUncleanPathsAndSubtreeRootsKeepingTheQuery) {
    RunningServer running([](Server& s) {
        s.handle("/verify/", echo("verify"));
        s.handle("/verify/deep/", echo("deep"));
        s.handle("/static/", echo("static"));
    });
    struct Case {
        std::string method;
        std::string target;
        std::string location;
    };
    const Case cases[] = {
        {"GET", "/verify", "/verify/"},
        {"GET", "/static", "/static/"},
        {"POST", "/verify?code=ab", "/verify/?code=ab"},
        {"GET", "/a//b?x=1&y=2", "/a/b?x=1&y=2"},
        {"GET", "/a/./b", "/a/b"},
        {"GET", "/a/../b?q", "/b?q"},
        {"GET", "/../../etc/passwd", "/etc/passwd"},
        {"GET", "/static/../health", "/health"},
        {"GET", "/static/x/..", "/static/"},
        {"GET", "/verify/.", "/verify/"},
        {"GET", "//verify//abc//", "/verify/abc/"},
        {"DELETE", "/x/./", "/x/"},
        {"GET", "/verify/deep", "/verify/deep/"},
    };
    for (const auto& c : cases) {
        auto client = running.client();
        // Any method other than GET or POST goes through del, which covers the single DELETE case.
        auto res = c.method == "GET"      ? client.get(c.target.c_str())
                   : c.method == "POST"   ? client.post(c.target.c_str(), "", "text/plain")
                                          : client.del(c.target.c_str());
        ASSERT_TRUE(res) << c.target;
        // Seeing 301 here means the client hands back the redirect itself instead of following it.
        EXPECT_EQ(res->status, 301) << c.target;
        EXPECT_EQ(res->header("Location"), c.location) << c.target;
    }
}

// A pattern ending in "/" takes its whole subtree, and the longest matching pattern wins; "/exact"
// takes only itself. "/verify/deeper" falls to "/verify/" because "/verify/deep/" needs its slash.
// The query plays no part in matching, so "/exact?x=/verify/" goes to "/exact".
TEST(FrameRouter, LongestPatternWinsAndEverythingElseFallsToTheIndex) {
    RunningServer running([](Server& s) {
        s.handle("/verify/", echo("verify"));
        s.handle("/verify/deep/", echo("deep"));
        s.handle("/exact", echo("exact"));
    });
    struct Case {
        std::string target;
        std::string body;  // "" for the 404 reply
    };
    const Case cases[] = {
        {"/verify/", "verify /verify/"},
        {"/verify/abc", "verify /verify/abc"},
        {"/verify/deeper", "verify /verify/deeper"},
        {"/verify/deep/x", "deep /verify/deep/x"},
        {"/exact", "exact /exact"},
        {"/exact?x=/verify/", "exact /exact"},
        {"/exact/", ""},
        {"/exactly", ""},
        {"/api/identity/", ""},
        {"/index.html", ""},  // "/" itself is the main page: see the page tests
    };
    for (const auto& c : cases) {
        auto res = running.client().get(c.target.c_str());
        ASSERT_TRUE(res) << c.target;
        // With no index handler set, every unclaimed path comes back as this plain-text 404 with
        // nosniff.
        if (c.body.empty()) {
            EXPECT_EQ(res->status, 404) << c.target;
            EXPECT_EQ(res->body, "404 page not found\n") << c.target;
            EXPECT_EQ(res->header("Content-Type"), "text/plain; charset=utf-8") << c.target;
            EXPECT_EQ(res->header("X-Content-Type-Options"), "nosniff") << c.target;
        } else {
            EXPECT_EQ(res->status, 200) << c.target;
            EXPECT_EQ(res->body, c.body) << c.target;
        }
    }
    // "/api/identity" itself is claimed by its own (token-guarded) route.
    auto claimed = running.client().get("/api/identity");
    ASSERT_TRUE(claimed);
    EXPECT_EQ(claimed->status, 401);
}

// Once setIndexHandler is set, it receives every method on any path no route claims, "/" included.
// "/api/identity/" reaches it because the claimed route is the exact path without the slash.
// "/health" stays with its own route.
TEST(FrameRouter, IndexSlotReceivesEveryUnclaimedPathWithAnyMethod) {
    RunningServer running([](Server& s) {
        s.setIndexHandler([](const Request& req, Response& res) {
            res.setContent("index " + req.method + " " + req.path, "text/plain");
        });
    });
    auto client = running.client();
    EXPECT_EQ(client.get("/")->body, "index GET /");
    EXPECT_EQ(client.post("/nowhere", "x", "text/plain")->body, "index POST /nowhere");
    EXPECT_EQ(client.put("/api/identity/", "x", "text/plain")->body, "index PUT /api/identity/");
    EXPECT_EQ(client.options("/")->body, "index OPTIONS /");
    EXPECT_EQ(client.patch("/p", "x", "text/plain")->body, "index PATCH /p");
    EXPECT_EQ(client.get("/health")->status, 200);
    // The library hands over paths of any length.
    const std::string longPath = "/" + std::string(8000, 'a');
    EXPECT_EQ(client.get(longPath.c_str())->body, "index GET " + longPath);
}

// The body reaches the handler unchanged for POST, PUT and DELETE alike.
TEST(FrameRouter, HandlersSeeTheRequestBody) {
    RunningServer running([](Server& s) {
        s.handle("/echo", [](const Request& req, Response& res) {
            res.setContent(req.method + ":" + req.body, "text/plain");
        });
    });
    auto client = running.client();
    EXPECT_EQ(client.post("/echo", R"({"a":1})", "application/json")->body, R"(POST:{"a":1})");
    EXPECT_EQ(client.put("/echo", "put", "text/plain")->body, "PUT:put");
    EXPECT_EQ(client.del("/echo", "del", "text/plain")->body, "DELETE:del");
}

// The server is built with no setup, so only its own routes exist. A wrong token on "/health"
// still gets 200, which shows this route has no token guard.
TEST(FrameHealth, AnswersTheFixedObjectToAnyMethodWithoutToken) {
    RunningServer running;
    auto client = running.client();
    std::vector<HttpResult> replies;
    replies.push_back(client.get("/health"));
    replies.push_back(client.post("/health", "{}", "application/json"));
    replies.push_back(client.get("/health?token=wrong"));
    for (auto& res : replies) {
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->body, "{\"status\":\"ok\",\"version\":\"2.0.0\"}\n");
        EXPECT_EQ(res->header("Content-Type"), "application/json");
    }
}

// Both GET and POST get the same 400 that points to the registration path.
TEST(FrameHealth, ServerApproveAlwaysPointsToRegistration) {
    RunningServer running;
    auto client = running.client();
    std::vector<HttpResult> replies;
    replies.push_back(client.get("/api/server/approve"));
    replies.push_back(client.post("/api/server/approve", "{}", "application/json"));
    for (auto& res : replies) {
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400);
        EXPECT_EQ(res->body, "{\"error\":\"Use /api/identity/register for server registration\"}\n");
        EXPECT_EQ(res->header("Content-Type"), "application/json");
    }
}

// Four ways of failing are covered: a std::exception, a thrown value of another type, an exception
// inside a coroutine route, and one inside a compute-pool job. Each gives a 500 with Connection:
// close and drops what the handler had already set.
TEST(FrameFailure, AThrowingHandlerAbandonsOnlyItsOwnRequest) {
    RunningServer running([](Server& s) {
        s.handle("/boom", [](const Request&, Response& res) {
            res.setContent("half-written", "text/plain");
            throw std::runtime_error("handler failed");
        });
        // Throwing an int checks that values not derived from std::exception are caught too.
        s.handle("/boom-int", [](const Request&, Response&) { throw 7; });
        // The same from a route's own coroutine, and from the compute pool.
        s.handle("/boom-async", asyncRoute([](const Request&, Response& res) -> boost::asio::awaitable<void> {
                     res.setContent("half-written", "text/plain");
                     throw std::runtime_error("coroutine failed");
                     // The co_return, though never reached, makes the lambda a coroutine. The
                     // throw therefore happens while the route's coroutine runs, not when the
                     // lambda is called.
                     co_return;
                 }));
        s.handle("/boom-pool", onComputePool([](const Request&, Response& res) {
                     res.setContent("half-written", "text/plain");
                     throw std::runtime_error("pool job failed");
                 }));
    });
    // kept is reused across all four cases, so each pass checks that a client which got
    // Connection: close is still served.
    TestClient kept("127.0.0.1", running.port());
    for (const char* path : {"/boom", "/boom-int", "/boom-async", "/boom-pool"}) {
        // The pool runs the derivations a POST asks for.
        auto res = std::string_view(path) == "/boom-pool" ? kept.post(path, "{}", "application/json") : kept.get(path);
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, 500);
        EXPECT_EQ(res->header("Connection"), "close");
        // The half-written content must not reach the 500 body, so the reply is not what the
        // handler had set before it threw.
        EXPECT_EQ(res->body.find("half-written"), std::string::npos);
        // The same client and a new one both go on being served.
        auto again = kept.get("/health");
        ASSERT_TRUE(again);
        EXPECT_EQ(again->status, 200);
        auto fresh = running.client().get("/health");
        ASSERT_TRUE(fresh);
        EXPECT_EQ(fresh->status, 200);
    }
}

TEST(FrameConcurrency, WaitingRequestsHoldNoThread) {
    // Far more waiting requests than the service has threads: they wait as
    // coroutines, and the service goes on answering.
    constexpr int kWaiting = 40;
    namespace asio = boost::asio;
    // Each parked request records its timer and its coroutine's executor, so the test thread can
    // cancel the timer on that executor.
    struct Waiter {
        std::shared_ptr<asio::steady_timer> timer;
        asio::any_io_executor executor;
    };
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Waiter> waiting;
    // open, like waiting, is only touched under lock. changed wakes the test thread each time a
    // request parks.
    bool open = false;
    RunningServer running([&](Server& s) {
        s.handle("/wait", asyncRoute([&](const Request&, Response& res) -> asio::awaitable<void> {
                     const auto executor = co_await asio::this_coro::executor;
                     // A timer set to time_point::max never expires by itself; only the cancel
                     // posted below ends the wait.
                     auto timer = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
                     bool wait = false;
                     {
                         std::lock_guard guard(lock);
                         // The handler reads open under the lock. A request that comes in after
                         // the release is answered at once instead of parking with no one left to
                         // cancel it.
                         if (!open) {
                             waiting.push_back({timer, executor});
                             wait = true;
                         }
                     }
                     changed.notify_all();
                     if (wait) {
                         boost::system::error_code ignored;
                         // The cancel ends the wait with operation_aborted. redirect_error stores
                         // that in ignored instead of throwing it, so the handler goes on to write
                         // "released".
                         co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
                     }
                     res.setContent("released", "text/plain");
                 }));
    });

    std::vector<std::thread> waiters;
    std::atomic<int> released{0};
    for (int i = 0; i < kWaiting; ++i) {
        waiters.emplace_back([&] {
            auto client = running.client();
            // The five-minute timeout outlasts the two-minute wait below, so no client gives up
            // before the release.
            client.setTimeout(std::chrono::minutes(5));
            auto res = client.get("/wait");
            // Only a complete 200 "released" reply counts, so any failure shows as a total short
            // of kWaiting.
            if (res && res->status == 200 && res->body == "released") ++released;
        });
    }
    {
        // Every waiting request is inside its handler at once. The bound only
        // keeps a broken server from hanging the test.
        std::unique_lock guard(lock);
        // The predicate is rechecked on every wake-up, and the call returns false if two minutes
        // pass without all 40 requests parked.
        const bool all = changed.wait_for(guard, std::chrono::minutes(2),
                                          [&] { return waiting.size() == static_cast<std::size_t>(kWaiting); });
        EXPECT_TRUE(all) << "only " << waiting.size() << " of " << kWaiting << " requests are waiting";
    }
    // This answer arrives while all 40 handlers are parked, which is the proof that their waits
    // hold no thread.
    auto health = running.client().get("/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);

    {
        std::lock_guard guard(lock);
        // open is set before the cancels go out, under the same lock, so no later request can park
        // after the release.
        open = true;
        // Each cancel is posted to its timer's own executor, so it runs where the timer lives
        // rather than on the test thread. The captured shared_ptr keeps the timer alive until the
        // posted job runs.
        for (auto& w : waiting) asio::post(w.executor, [timer = w.timer] { timer->cancel(); });
    }
    for (auto& t : waiters) t.join();
    EXPECT_EQ(released.load(), kWaiting);
    // The timers go before the service whose context they belong to.
    std::lock_guard guard(lock);
    // waiting is declared before running, so it would otherwise be destroyed after the server.
    // Clearing it here drops the test's last timer references while the service still exists.
    waiting.clear();
}

}  // namespace
}  // namespace zuv41::web::http
