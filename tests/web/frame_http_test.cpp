// The frame over real HTTP on 127.0.0.1: token guard, routing rules, health,
// failing handlers and concurrent slow requests.
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/web/frame_support.hpp"
#include "web/reply.hpp"

namespace zuv41::web {
namespace {

using testing::kToken;
using testing::RunningServer;
using testing::ScratchDirectory;

// Answers "<name> <path>" so a test sees which handler ran on which path.
Handler echo(std::string name) {
    // The lambda captures name by value, so each returned handler keeps its own copy after echo
    // returns.
    return [name](const httplib::Request& req, httplib::Response& res) {
        res.set_content(name + " " + req.path, "text/plain");
    };
}

// The cases pin down the guard's rule. A non-empty token query value is checked first, and only
// its first occurrence counts. The X-Access-Token header is used only when that query value is
// empty or missing. The match must be exact in length and case.
TEST(FrameToken, QueryFirstThenHeaderComparedWhole) {
    // Declared first so the working directory, where the audit log is written, changes before the
    // logger and server exist. Being destroyed last, it is removed only after the server has
    // stopped.
    ScratchDirectory scratch;
    audit::Logger logger = audit::NewLogger(true);
    // Atomic because the handler increments it on a server thread while the test thread reads it.
    std::atomic<int> runs{0};
    RunningServer running(
        [&](Server& s) {
            // requireToken wraps the inner handler, so the inner code runs only when the guard
            // lets the request through.
            s.handle("/guarded", s.requireToken([&](const httplib::Request&, httplib::Response& res) {
                ++runs;
                res.set_content("inside", "text/plain");
            }));
        },
        &logger);

    // Dropping the last character shows that a prefix of the token does not pass, so the
    // comparison is over the whole string.
    const std::string shortToken = kToken.substr(0, kToken.size() - 1);
    std::string upper = kToken;
    // Casting to unsigned char before std::toupper keeps characters with the high bit set out of
    // undefined behaviour. Only the letters a to f change, so the result still has the token's
    // length.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        std::string name;
        std::string target;
        std::string header;  // X-Access-Token, "" for none
        int status;
    };
    // Eight of these cases expect 401, which is the count the audit check below looks for.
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
    int expectedRuns = 0;
    for (const auto& c : cases) {
        // A new client for each case keeps one case's connection state out of the next.
        auto client = running.client();
        httplib::Headers headers;
        // An empty header string in a case means the request carries no X-Access-Token header at
        // all.
        if (!c.header.empty()) headers.emplace("X-Access-Token", c.header);
        auto res = client.Get(c.target.c_str(), headers);
        // ASSERT rather than EXPECT, because the checks below would dereference a missing
        // response.
        ASSERT_TRUE(res) << c.name;
        EXPECT_EQ(res->status, c.status) << c.name;
        if (c.status == 200) {
            ++expectedRuns;
            EXPECT_EQ(res->body, "inside") << c.name;
        } else {
            EXPECT_EQ(res->body, "{\"error\":\"Unauthorized\"}\n") << c.name;
            EXPECT_EQ(res->get_header_value("Content-Type"), "application/json") << c.name;
        }
        // expectedRuns counts only the accepted cases so far. A single run of the handler for any
        // 401 case makes the two counts differ from then on.
        EXPECT_EQ(runs.load(), expectedRuns) << c.name << ": the handler ran for a rejected request";
    }

    // Every rejection is audited with the path without its query.
    const std::string log = scratch.auditLog();
    // The needle ends in a newline and carries the bare path, so query-token and header-token
    // rejections are counted alike.
    std::size_t rejected = 0;
    // The search restarts one past each hit's start; otherwise find would return the same position
    // forever.
    for (std::size_t at = 0; (at = log.find("API: GET /guarded from 127.0.0.1 - Status: 401\n", at)) != std::string::npos;
         ++at) {
        ++rejected;
    }
    EXPECT_EQ(rejected, 8u) << log;
    // Although six cases sent the right token in the query, the token text must never reach the
    // log.
    EXPECT_EQ(log.find(kToken), std::string::npos);
}

// Each case expects a 301 whose Location is the cleaned path with its query kept. Doubled slashes
// collapse, "." segments go, ".." removes the previous segment and stops at the root (for example
// "/../../etc/passwd" becomes "/etc/passwd"). A registered subtree root without its slash, such as
// "/verify", gains the slash. This holds for POST and DELETE too, and for unregistered paths like
// "/x/./".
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
        // Only GET, POST and DELETE occur in the cases, so anything other than GET or POST is sent
        // as DELETE.
        auto res = c.method == "GET"      ? client.Get(c.target.c_str())
                   : c.method == "POST"   ? client.Post(c.target.c_str(), "", "text/plain")
                                          : client.Delete(c.target.c_str());
        ASSERT_TRUE(res) << c.target;
        EXPECT_EQ(res->status, 301) << c.target;
        EXPECT_EQ(res->get_header_value("Location"), c.location) << c.target;
    }
}

// A pattern ending in "/" claims its whole subtree, and a pattern without one claims only itself.
// Where two subtrees match, the longer one wins: "/verify/deep/x" goes to "deep", while
// "/verify/deeper" stays with "verify". Anything unmatched gets the plain-text 404.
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
    // "/exact?x=/verify/" reaching "exact" shows that only the path, not the query, is matched.
    // "/exact/" and "/exactly" fall to the 404 because "/exact" has no subtree.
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
        auto res = running.client().Get(c.target.c_str());
        ASSERT_TRUE(res) << c.target;
        // An empty expected body marks a case that must reach the 404 reply rather than a handler.
        if (c.body.empty()) {
            EXPECT_EQ(res->status, 404) << c.target;
            EXPECT_EQ(res->body, "404 page not found\n") << c.target;
            EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8") << c.target;
            EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff") << c.target;
        } else {
            EXPECT_EQ(res->status, 200) << c.target;
            EXPECT_EQ(res->body, c.body) << c.target;
        }
    }
    // "/api/identity" itself is claimed by its own (token-guarded) route.
    auto claimed = running.client().Get("/api/identity");
    ASSERT_TRUE(claimed);
    // 401 rather than 404 shows the route exists even though this setup never registered it, and
    // its guard refused a request with no token.
    EXPECT_EQ(claimed->status, 401);
}

// Once an index handler is set, it replaces the 404 reply for every unclaimed path and every
// method. This includes "/api/identity/", whose bare form is claimed but whose subtree is not.
TEST(FrameRouter, IndexSlotReceivesEveryUnclaimedPathWithAnyMethod) {
    RunningServer running([](Server& s) {
        s.setIndexHandler([](const httplib::Request& req, httplib::Response& res) {
            res.set_content("index " + req.method + " " + req.path, "text/plain");
        });
    });
    auto client = running.client();
    EXPECT_EQ(client.Get("/")->body, "index GET /");
    EXPECT_EQ(client.Post("/nowhere", "x", "text/plain")->body, "index POST /nowhere");
    EXPECT_EQ(client.Put("/api/identity/", "x", "text/plain")->body, "index PUT /api/identity/");
    EXPECT_EQ(client.Options("/")->body, "index OPTIONS /");
    EXPECT_EQ(client.Patch("/p", "x", "text/plain")->body, "index PATCH /p");
    // With the index slot set, the health route still answers 200.
    EXPECT_EQ(client.Get("/health")->status, 200);
    // The library hands over paths of any length.
    const std::string longPath = "/" + std::string(8000, 'a');
    // The path is 8001 characters long, and it reaches the handler whole.
    EXPECT_EQ(client.Get(longPath.c_str())->body, "index GET " + longPath);
}

// A DELETE with a body shows the body is passed on for every method used here, not only POST and
// PUT.
TEST(FrameRouter, HandlersSeeTheRequestBody) {
    RunningServer running([](Server& s) {
        s.handle("/echo", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(req.method + ":" + req.body, "text/plain");
        });
    });
    auto client = running.client();
    EXPECT_EQ(client.Post("/echo", R"({"a":1})", "application/json")->body, R"(POST:{"a":1})");
    EXPECT_EQ(client.Put("/echo", "put", "text/plain")->body, "PUT:put");
    EXPECT_EQ(client.Delete("/echo", "del", "text/plain")->body, "DELETE:del");
}

// The reply is the same for GET and POST, and a wrong token in the query changes nothing, so the
// guard never sees this route.
TEST(FrameHealth, AnswersTheFixedObjectToAnyMethodWithoutToken) {
    RunningServer running;
    auto client = running.client();
    std::vector<httplib::Result> replies;
    replies.push_back(client.Get("/health"));
    replies.push_back(client.Post("/health", "{}", "application/json"));
    replies.push_back(client.Get("/health?token=wrong"));
    for (auto& res : replies) {
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->body, "{\"status\":\"ok\",\"version\":\"2.0.0\"}\n");
        EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    }
}

// GET and POST both get the same 400 JSON error naming the registration route.
TEST(FrameHealth, ServerApproveAlwaysPointsToRegistration) {
    RunningServer running;
    auto client = running.client();
    std::vector<httplib::Result> replies;
    replies.push_back(client.Get("/api/server/approve"));
    replies.push_back(client.Post("/api/server/approve", "{}", "application/json"));
    for (auto& res : replies) {
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400);
        EXPECT_EQ(res->body, "{\"error\":\"Use /api/identity/register for server registration\"}\n");
        EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    }
}

// Both a std::exception and a thrown int are covered, so the server catches non-standard
// exceptions too. In each case the reply is a 500 with Connection: close. What the handler had
// written before throwing is dropped.
TEST(FrameFailure, AThrowingHandlerAbandonsOnlyItsOwnRequest) {
    RunningServer running([](Server& s) {
        s.handle("/boom", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("half-written", "text/plain");
            throw std::runtime_error("handler failed");
        });
        s.handle("/boom-int", [](const httplib::Request&, httplib::Response&) { throw 7; });
    });
    // A plain httplib::Client with keep-alive, instead of running.client(), so the Connection
    // header and reuse after a failure can be seen.
    httplib::Client kept("127.0.0.1", running.port());
    kept.set_keep_alive(true);
    for (const char* path : {"/boom", "/boom-int"}) {
        auto res = kept.Get(path);
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, 500);
        // The server closes the connection after a failed handler, so the kept client's next call
        // needs a new connection.
        EXPECT_EQ(res->get_header_value("Connection"), "close");
        EXPECT_EQ(res->body.find("half-written"), std::string::npos);
        // The same client and a new one both go on being served.
        auto again = kept.Get("/health");
        ASSERT_TRUE(again);
        EXPECT_EQ(again->status, 200);
        auto fresh = running.client().Get("/health");
        ASSERT_TRUE(fresh);
        EXPECT_EQ(fresh->status, 200);
    }
}

// Forty requests are held inside their handlers at the same moment, and /health must still be
// answered. So the server must be able to run at least 41 handlers at once.
TEST(FrameConcurrency, WaitingRequestsDoNotStarveOthers) {
    constexpr int kWaiting = 40;
    // entered is guarded by lock, and changed signals each increase. The latch, counted once,
    // opens every blocked handler together.
    std::mutex lock;
    std::condition_variable changed;
    int entered = 0;
    std::latch release(1);
    RunningServer running([&](Server& s) {
        s.handle("/wait", [&](const httplib::Request&, httplib::Response& res) {
            {
                std::lock_guard guard(lock);
                // The increment happens under the lock so the waiting predicate reads a consistent
                // count. The notify comes after the lock is released so the woken thread can take
                // it at once.
                ++entered;
            }
            changed.notify_all();
            // Each handler blocks here until the test counts the latch down.
            release.wait();
            res.set_content("released", "text/plain");
        });
    });

    std::vector<std::thread> waiters;
    std::atomic<int> released{0};
    for (int i = 0; i < kWaiting; ++i) {
        waiters.emplace_back([&] {
            auto client = running.client();
            // A long read timeout keeps a client from giving up while its handler is held.
            client.set_read_timeout(std::chrono::minutes(5));
            auto res = client.Get("/wait");
            // Only a full 200 reply with the expected body counts as released.
            if (res && res->status == 200 && res->body == "released") ++released;
        });
    }
    {
        // Every waiting request is inside its handler at once. The bound only
        // keeps a broken server from hanging the test.
        std::unique_lock guard(lock);
        // The predicate form covers notifications sent before the wait began as well as spurious
        // wakeups.
        const bool all = changed.wait_for(guard, std::chrono::minutes(2), [&] { return entered == kWaiting; });
        EXPECT_TRUE(all) << "only " << entered << " of " << kWaiting << " requests got a thread";
    }
    auto health = running.client().Get("/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);

    // Counting down must come before the joins. Until then every handler, and so every waiter
    // thread, stays blocked.
    release.count_down();
    for (auto& t : waiters) t.join();
    // Every one of the 40 requests must have got its full reply after the release.
    EXPECT_EQ(released.load(), kWaiting);
}

}  // namespace
}  // namespace zuv41::web
