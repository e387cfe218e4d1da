#pragma once
// Test pieces of the login broker: a clock the test moves by hand, a fake
// KRYL server that records the callbacks it receives, and the service with
// the built-in pages, an audit log and that clock.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "audit/logger.hpp"
#include "tests/support/http_server.hpp"
#include "tests/web/manual_clock.hpp"
#include "tests/web/frame_support.hpp"
#include "web/broker/auth_broker.hpp"
#include "web/http/frontend_files.hpp"
#include "web/http/json.hpp"
#include "web/broker/pending_auth.hpp"
#include "web/http/server.hpp"
#include "web/service.hpp"

namespace zuv41::web::testing {
using namespace http;
using namespace broker;

struct ReceivedCallback {
    std::string path;
    std::string contentType;
    std::string body;
};

// A KRYL server on 127.0.0.1: records every POST to /auth-callback/… and
// answers it with the status it is told (200 unless set).
class FakeKryl {
public:
    explicit FakeKryl(int port = 0) {
        Router routes;
        routes.handle("/auth-callback/", [this](const Request& req, Response& res) {
            if (req.method != "POST") return;
            std::lock_guard guard(lock_);
            received_.push_back({req.path, req.header("Content-Type"), req.body});
            res.status = status_;
            res.setContent("ok", "text/plain");
        });
        server_.emplace(std::move(routes), port);
        port_ = server_->port();
    }
    FakeKryl(const FakeKryl&) = delete;
    FakeKryl& operator=(const FakeKryl&) = delete;

    int port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    void answer(int status) {
        std::lock_guard guard(lock_);
        status_ = status;
    }
    std::vector<ReceivedCallback> received() const {
        std::lock_guard guard(lock_);
        return received_;
    }

private:
    mutable std::mutex lock_;
    int port_ = -1;
    int status_ = 200;
    std::vector<ReceivedCallback> received_;
    // Last: it stops before what its handler uses goes away.
    std::optional<zuv41::test::TestHttpServer> server_;
};

// A KRYL server on 127.0.0.1 that accepts callbacks and never answers them:
// their connections stay open until hangUp() or the end of the object.
class SilentKryl {
public:
    SilentKryl() {
        thread_ = std::thread([this] {
            for (;;) {
                const int fd = ::accept(listener_.fd(), nullptr, nullptr);
                if (fd < 0) return;
                std::lock_guard guard(lock_);
                accepted_.push_back(fd);
                changed_.notify_all();
            }
        });
    }
    ~SilentKryl() {
        ::shutdown(listener_.fd(), SHUT_RDWR);
        thread_.join();
        hangUp();
    }
    SilentKryl(const SilentKryl&) = delete;
    SilentKryl& operator=(const SilentKryl&) = delete;

    std::string address() const { return "127.0.0.1:" + std::to_string(listener_.port()); }
    // Waits until `count` callbacks have connected in all.
    bool waitForConnections(std::size_t count, std::chrono::seconds limit = std::chrono::seconds(60)) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, limit, [&] { return accepted_.size() + closed_ >= count; });
    }
    // Closes every callback connection, unanswered.
    void hangUp() {
        std::lock_guard guard(lock_);
        for (int fd : accepted_) ::close(fd);
        closed_ += accepted_.size();
        accepted_.clear();
    }

private:
    LoopbackListener listener_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<int> accepted_;
    std::size_t closed_ = 0;
    std::thread thread_;
};

// sendCallback run to its end on a context of its own.
inline Status sendCallbackNow(std::string_view url, std::string_view code, bool success, std::string_view username,
                              std::string_view pepper, std::string_view reason, CallbackSettings settings = {}) {
    boost::asio::io_context context;
    Status outcome = fail("callback did not finish");
    boost::asio::co_spawn(context, sendCallback(url, code, success, username, pepper, reason, std::move(settings)),
                          [&](std::exception_ptr, Status sent) { outcome = std::move(sent); });
    context.run();
    return outcome;
}

// An address on 127.0.0.1 where nothing listens (a fake KRYL server that
// has gone away).
inline int deadPort() {
    FakeKryl gone;
    return gone.port();
}

// The service with the built-in pages and an enabled audit logger, in a
// scratch working directory, reading the time from a ManualClock. The
// pending-login table is emptied before and after. `setup` runs before the
// service starts (to bind a route of the test's own).
class AuthService {
public:
    explicit AuthService(const std::function<void(Server&)>& setup = {}) {
        pendingAuths().clear();
        server_ = NewServer(BuiltinFrontend(), false, &logger_);
        server_->setOutput(out_, err_);
        server_->setLocalIPsSource([] { return std::vector<std::string>{}; });
        server_->SetConfig(loopbackConfig());
        server_->SetToken(kToken);
        server_->timers().setClock([this] { return clock_.now(); });
        if (setup) setup(*server_);
        thread_ = std::thread([this] { status_ = server_->serve(); });
        port_ = server_->waitUntilListening();
    }
    ~AuthService() {
        server_->stop();
        thread_.join();
        server_.reset();
        pendingAuths().clear();
    }
    AuthService(const AuthService&) = delete;
    AuthService& operator=(const AuthService&) = delete;

    TestClient client() const { return TestClient("127.0.0.1", port_); }
    int port() const { return port_; }
    Server& server() { return *server_; }
    ManualClock& clock() { return clock_; }
    // Moves the clock and waits for every timer due by then.
    void advance(std::chrono::milliseconds by) {
        clock_.advance(by);
        server_->timers().drain();
    }
    std::string auditLog() const { return scratch_.auditLog(); }
    std::size_t auditCount(std::string_view text) const {
        const std::string log = auditLog();
        std::size_t count = 0;
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
        return count;
    }

private:
    ScratchDirectory scratch_;
    audit::Logger logger_ = audit::NewLogger(true);
    ManualClock clock_;
    std::ostringstream out_;
    std::ostringstream err_;
    std::unique_ptr<Server> server_;
    std::thread thread_;
    Status status_;
    int port_ = -1;
};

inline Json bodyJson(const HttpResult& result) {
    return result ? Json::parse(result->body) : Json();
}

}  // namespace zuv41::web::testing
