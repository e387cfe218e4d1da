// The transport against hostile clients, over raw sockets on 127.0.0.1:
// deep JSON, bodies and headers over the limits, a client that trickles,
// bytes left behind a reply, and many connections held open at once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/web/auth_support.hpp"
#include "tests/web/frame_support.hpp"
#include "web/http/frontend_files.hpp"
#include "web/http/reply.hpp"
#include "web/http/router.hpp"

namespace zuv41::web::http {
namespace {

using namespace std::chrono_literals;
using testing::kToken;
using testing::RunningServer;
using testing::ScratchDirectory;

// One TCP connection spoken to byte by byte.
class RawConnection {
public:
    explicit RawConnection(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~RawConnection() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    [[nodiscard]] bool connected() const { return connected_; }

    bool send(std::string_view data) {
        while (!data.empty()) {
            const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Everything the peer sends until it closes, or until `limit` passes.
    std::string readUntilClosed(std::chrono::milliseconds limit = 20s) {
        std::string out;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (!readable(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()))) {
                break;
            }
            char chunk[16384];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) {
                closed_ = true;
                break;
            }
            out.append(chunk, static_cast<std::size_t>(n));
        }
        return out;
    }

    // Whether the peer has closed the connection (reading whatever came first).
    bool closedWithin(std::chrono::milliseconds limit) {
        readUntilClosed(limit);
        return closed_;
    }

private:
    bool readable(std::chrono::milliseconds limit) {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
    }

    int fd_ = -1;
    bool connected_ = false;
    bool closed_ = false;
};

std::string post(std::string_view target, std::string_view body, std::string_view extra = "") {
    return fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                       "Content-Length: {}\r\n{}\r\n{}",
                       target, body.size(), extra, body);
}

int statusOf(std::string_view reply) {
    if (!reply.starts_with("HTTP/1.1 ") || reply.size() < 12) return 0;
    return std::stoi(std::string(reply.substr(9, 3)));
}

bool healthAnswers(int port) {
    auto res = TestClient("127.0.0.1", port).get("/health");
    return res && res->status == 200;
}

TEST(FrameTransport, DeeplyNestedBodiesAreRefusedOnEveryOpenJsonRoute) {
    testing::AuthService service;
    const std::string deep = "{\"a\":" + std::string(200'000, '[') + std::string(200'000, ']') + "}";
    const std::string code(64, 'a');
    const std::vector<std::string> paths = {"/api/auth/init",   "/api/auth/approve",     "/api/auth/cancel",
                                            "/verify/" + code,  "/api/server/poll",      "/api/server/bootstrap",
                                            "/api/server/heartbeat"};
    for (const std::string& path : paths) {
        RawConnection connection(service.port());
        ASSERT_TRUE(connection.connected());
        ASSERT_TRUE(connection.send(post(path, deep, "Connection: close\r\n")));
        const std::string reply = connection.readUntilClosed();
        const int status = statusOf(reply);
        EXPECT_GE(status, 400) << path;
        EXPECT_LT(status, 500) << path;
        ASSERT_TRUE(healthAnswers(service.port())) << "after " << path;
    }
}

TEST(FrameTransport, BodiesOverTheLimitAreRefusedBeforeTheyAreRead) {
    ScratchDirectory scratch;
    RunningServer running;
    const std::size_t over = TransportLimits().maxBodyBytes + 1;
    const std::string tooLarge = "{\"error\":\"Request body too large\"}\n";
    struct Case {
        std::string name;
        std::string head;  // the request without its body
        int status;
        std::string body;  // the reply's body
    };
    const std::string length = fmt::format("Content-Length: {}\r\n", over);
    const std::string start = "Host: 127.0.0.1\r\nContent-Type: application/json\r\n";
    const std::string small = "Content-Length: 1000\r\n";
    const std::vector<Case> cases = {
        // A length over the limit is refused before anything else.
        {"open route", "POST /api/auth/init HTTP/1.1\r\n" + start + length + "\r\n", 413, tooLarge},
        {"guarded route without token", "POST /api/generate-with-proof HTTP/1.1\r\n" + start + length + "\r\n", 413,
         tooLarge},
        {"guarded route with token",
         "POST /api/generate-with-proof?token=" + kToken + " HTTP/1.1\r\n" + start + length + "\r\n", 413, tooLarge},
        // Within the limit, the guard and the router answer without the body.
        {"guarded route, body unsent", "POST /api/generate-with-proof HTTP/1.1\r\n" + start + small + "\r\n", 401,
         "{\"error\":\"Unauthorized\"}\n"},
        {"path to redirect, body unsent", "POST /api//generate-with-proof HTTP/1.1\r\n" + start + small + "\r\n",
         301, ""},
    };
    for (const auto& c : cases) {
        // Only the head is sent: the reply comes without the body (a
        // redirect answering a POST has none of its own).
        RawConnection connection(running.port());
        ASSERT_TRUE(connection.send(c.head)) << c.name;
        const std::string reply = connection.readUntilClosed(20s);
        EXPECT_EQ(statusOf(reply), c.status) << c.name << ": " << reply.substr(0, 200);
        EXPECT_TRUE(reply.ends_with("\r\n\r\n" + c.body)) << c.name << ": " << reply;
        EXPECT_NE(reply.find("Connection: close"), std::string::npos) << c.name;
    }

    // A chunked body is cut off once it passes the limit.
    RawConnection chunked(running.port());
    ASSERT_TRUE(chunked.send("POST /api/auth/init HTTP/1.1\r\n" + start + "Transfer-Encoding: chunked\r\n\r\n"));
    const std::string chunk = fmt::format("{:x}\r\n{}\r\n", 64 * 1024, std::string(64 * 1024, ' '));
    for (std::size_t sent = 0; sent < over && chunked.send(chunk); sent += 64 * 1024) {
    }
    const std::string reply = chunked.readUntilClosed();
    EXPECT_EQ(statusOf(reply), 413) << reply.substr(0, 200);
    EXPECT_TRUE(reply.ends_with(tooLarge));

    // A body exactly at the limit is read and handled.
    RawConnection atLimit(running.port());
    ASSERT_TRUE(atLimit.send(post("/api/auth/init", std::string(over - 1, ' '), "Connection: close\r\n")));
    EXPECT_EQ(statusOf(atLimit.readUntilClosed()), 400);
    EXPECT_TRUE(healthAnswers(running.port()));
}

TEST(FrameTransport, AChunkLineOrTrailerThatNeverEndsDoesNotGrowTheBuffer) {
    // Neither is bounded by the body limit: without a bound on the read
    // buffer, memory grows until the request's deadline.
    RunningServer running;
    const std::string head = "POST /api/auth/init HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                             "Transfer-Encoding: chunked\r\n\r\n";
    const std::string filler(64 * 1024, 'a');
    struct Case {
        std::string name;
        std::string start;   // sent once after the head
        std::string repeat;  // then sent again and again
    };
    const std::vector<Case> cases = {
        {"chunk extension", "1;ext=", filler},
        {"trailer", "2\r\n{}\r\n0\r\n", "X-Trailer: " + filler + "\r\n"},
    };
    for (const auto& c : cases) {
        RawConnection connection(running.port());
        ASSERT_TRUE(connection.send(head + c.start)) << c.name;
        // 8 MiB at most; the service stops reading long before.
        for (int i = 0; i < 128 && connection.send(c.repeat); ++i) {
        }
        EXPECT_TRUE(connection.closedWithin(10s)) << c.name;
        EXPECT_TRUE(healthAnswers(running.port())) << c.name;
    }
}

TEST(FrameTransport, OversizeHeaderBlocksAre431) {
    RunningServer running;
    RawConnection connection(running.port());
    const std::string head = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Filler: " +
                             std::string(TransportLimits().maxHeaderBytes, 'x') + "\r\n\r\n";
    ASSERT_TRUE(connection.send(head));
    const std::string reply = connection.readUntilClosed();
    EXPECT_EQ(statusOf(reply), 431) << reply.substr(0, 200);
    EXPECT_TRUE(healthAnswers(running.port()));
}

TEST(FrameTransport, ARequestMustArriveWithinItsDeadline) {
    RunningServer running([](Server& s) {
        TransportLimits limits;
        limits.requestTimeout = 400ms;
        s.setTransportLimits(limits);
    });
    RawConnection trickle(running.port());
    ASSERT_TRUE(trickle.connected());
    // One byte every 50 ms: each read is quick, the request as a whole is not.
    const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(200, 'x');
    const auto started = std::chrono::steady_clock::now();
    bool closed = false;
    for (char c : request) {
        if (!trickle.send(std::string_view(&c, 1)) || trickle.closedWithin(50ms)) {
            closed = true;
            break;
        }
    }
    EXPECT_TRUE(closed) << "the trickling client kept its connection";
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_TRUE(healthAnswers(running.port()));
}

TEST(FrameTransport, DeadlinesTimeTheWireNotTheRoute) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    RunningServer running([&](Server& s) {
        TransportLimits limits;
        limits.requestTimeout = 200ms;
        limits.idleTimeout = 300ms;
        s.setTransportLimits(limits);
        s.handle("/slow", onComputePool([released](const Request&, Response& res) {
            released.wait();
            sendTextError(res, "done", 200);
        }));
    });
    RawConnection connection(running.port());
    ASSERT_TRUE(connection.send(post("/slow", "{}")));
    // The route takes far longer than a request may take to arrive, and
    // than a connection may stay idle: its reply still goes out.
    std::this_thread::sleep_for(700ms);
    release.set_value();
    const std::string reply = connection.readUntilClosed(10s);
    EXPECT_EQ(statusOf(reply), 200) << reply;
    EXPECT_TRUE(reply.ends_with("\r\n\r\ndone\n")) << reply;
    // Then, idle, the connection is closed.
    EXPECT_TRUE(connection.closedWithin(0ms));
    EXPECT_TRUE(healthAnswers(running.port()));
}

TEST(FrameTransport, ABodyNobodyAskedForIsNotTakenForTheNextRequest) {
    RunningServer running;
    RawConnection connection(running.port());
    // A GET with a body that looks like a request of its own, then a real one.
    const std::string smuggled = "GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_TRUE(connection.send(fmt::format("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {}\r\n\r\n{}",
                                            smuggled.size(), smuggled) +
                                "GET /api/server/approve HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    const std::string replies = connection.readUntilClosed();
    std::vector<std::size_t> starts;
    for (auto at = replies.find("HTTP/1.1 "); at != std::string::npos; at = replies.find("HTTP/1.1 ", at + 1)) {
        starts.push_back(at);
    }
    ASSERT_EQ(starts.size(), 2u) << replies;
    EXPECT_EQ(statusOf(replies.substr(starts[0])), 200);
    EXPECT_NE(replies.substr(0, starts[1]).find("\"status\":\"ok\""), std::string::npos);
    EXPECT_EQ(statusOf(replies.substr(starts[1])), 400);
    EXPECT_NE(replies.find("Use /api/identity/register for server registration"), std::string::npos);
}

TEST(FrameTransport, AReplyToHeadIsItsHeadAlone) {
    RunningServer running;
    RawConnection connection(running.port());
    ASSERT_TRUE(connection.send("HEAD /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                                "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    const std::string replies = connection.readUntilClosed();
    const std::string body = "{\"status\":\"ok\",\"version\":\"2.0.0\"}\n";
    const auto headEnd = replies.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos) << replies;
    const std::string head = replies.substr(0, headEnd + 4);
    EXPECT_EQ(statusOf(head), 200);
    // The length the body would have, and then straight the next reply.
    EXPECT_NE(head.find(fmt::format("\r\nContent-Length: {}\r\n", body.size())), std::string::npos) << head;
    const std::string second = replies.substr(head.size());
    EXPECT_EQ(statusOf(second), 200) << replies;
    EXPECT_NE(second.find("\r\nConnection: close\r\n"), std::string::npos) << second;
    EXPECT_TRUE(second.ends_with("\r\n\r\n" + body)) << second;
}

TEST(FrameTransport, RequestsAndRepliesCrossTheWireInAnyPieces) {
    // A reply far larger than what the two sockets can buffer between them.
    std::string large(24 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 23);
    RunningServer running([&large](Server& s) {
        s.handle("/large", [&large](const Request&, Response& res) { res.setContent(large, "text/plain"); });
    });
    {
        // A head that arrives in pieces, cut inside the request line, inside
        // a field and before the blank line, then a second request.
        RawConnection connection(running.port());
        for (std::string_view piece : {"GE", "T /health HTTP/1.1\r\nHo", "st: 127.0.0.1\r\n", "\r\n"}) {
            ASSERT_TRUE(connection.send(piece));
            std::this_thread::sleep_for(30ms);
        }
        ASSERT_TRUE(connection.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
        const std::string replies = connection.readUntilClosed();
        const std::string body = "{\"status\":\"ok\",\"version\":\"2.0.0\"}\n";
        const auto second = replies.find("HTTP/1.1 ", 1);
        ASSERT_NE(second, std::string::npos) << replies;
        EXPECT_EQ(statusOf(replies), 200);
        EXPECT_TRUE(replies.substr(0, second).ends_with("\r\n\r\n" + body)) << replies;
        EXPECT_EQ(statusOf(replies.substr(second)), 200);
        EXPECT_TRUE(replies.ends_with("\r\n\r\n" + body)) << replies;
    }
    {
        // The large reply, to a client that reads it as it comes: every
        // byte arrives, in order.
        RawConnection connection(running.port());
        ASSERT_TRUE(connection.send("GET /large HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
        const std::string reply = connection.readUntilClosed();
        const auto headEnd = reply.find("\r\n\r\n");
        ASSERT_NE(headEnd, std::string::npos);
        EXPECT_EQ(statusOf(reply), 200);
        EXPECT_NE(reply.find(fmt::format("\r\nContent-Length: {}\r\n", large.size())), std::string::npos);
        EXPECT_EQ(reply.size() - headEnd - 4, large.size());
        EXPECT_TRUE(reply.compare(headEnd + 4, std::string::npos, large) == 0) << "the body arrived altered";
    }
    {
        // The same reply to a client that reads nothing until the write
        // deadline has passed: the connection is cut there, the rest unsent.
        RunningServer cutting([&large](Server& s) {
            s.handle("/large", [&large](const Request&, Response& res) { res.setContent(large, "text/plain"); });
            TransportLimits limits;
            limits.writeTimeout = 300ms;
            s.setTransportLimits(limits);
        });
        RawConnection connection(cutting.port());
        ASSERT_TRUE(connection.send("GET /large HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        std::this_thread::sleep_for(600ms);
        const std::string reply = connection.readUntilClosed();
        EXPECT_TRUE(connection.closedWithin(0ms));
        EXPECT_EQ(statusOf(reply), 200);
        EXPECT_LT(reply.size(), large.size());
    }
    EXPECT_TRUE(healthAnswers(running.port()));
}

TEST(FrameTransport, MalformedHeadsAre400AndClose) {
    RunningServer running;
    for (std::string_view head : {
             "GET / FTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",       // not an HTTP version
             "GET HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",        // no target
             "GET /health HTTP/1.1\r\nHo st: x\r\n\r\n",        // a field name with a space
             "OPTIONS * HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",  // a target that names no resource
         }) {
        RawConnection connection(running.port());
        // A well-formed request behind it must not be answered.
        ASSERT_TRUE(connection.send(std::string(head) + "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        const std::string reply = connection.readUntilClosed();
        EXPECT_EQ(statusOf(reply), 400) << head;
        EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos) << reply;
        EXPECT_EQ(reply.find("HTTP/1.1 ", 1), std::string::npos) << reply;
    }
    EXPECT_TRUE(healthAnswers(running.port()));
}

TEST(FrameTransport, ManyHeldConnectionsDoNotStopTheService) {
    raiseOpenFileLimit();
    RunningServer running;
    constexpr int kHeld = 2000;
    std::vector<std::unique_ptr<RawConnection>> held;
    held.reserve(kHeld);
    for (int i = 0; i < kHeld; ++i) {
        held.push_back(std::make_unique<RawConnection>(running.port()));
        ASSERT_TRUE(held.back()->connected()) << i;
        // Half of them have begun a request.
        if (i % 2 == 0) {
            ASSERT_TRUE(held.back()->send("GET /hea"));
        }
    }
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(healthAnswers(running.port())) << i;
}

TEST(FrameTransport, ConnectionsPastTheCapAreClosedAtOnce) {
    RunningServer running([](Server& s) {
        TransportLimits limits;
        limits.maxConnections = 4;
        s.setTransportLimits(limits);
    });
    std::vector<std::unique_ptr<RawConnection>> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(std::make_unique<RawConnection>(running.port()));
        ASSERT_TRUE(held.back()->send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        EXPECT_EQ(statusOf(held.back()->readUntilClosed(300ms)), 200);
    }
    RawConnection over(running.port());
    EXPECT_TRUE(over.closedWithin(10s));
    // Once one ends, there is room again.
    held.pop_back();
    for (int attempt = 0; attempt < 100 && !healthAnswers(running.port()); ++attempt) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(healthAnswers(running.port()));
}

}  // namespace
}  // namespace zuv41::web::http
