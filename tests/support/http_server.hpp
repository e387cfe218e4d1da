#pragma once
// A plain HTTP server on 127.0.0.1 for the peers the service talks to in
// tests (a fake KRYL server): the service's own transport and router.
#include <thread>
#include <utility>

#include "web/http/compute_pool.hpp"
#include "web/http/router.hpp"
#include "web/http/transport.hpp"

namespace zuv41::test {

class TestHttpServer {
public:
    // `port` 0 lets the system choose; port() is -1 when binding failed.
    explicit TestHttpServer(web::http::Router router, int port = 0)
        : router_(std::move(router)), pool_(1), transport_(router_, pool_, limits()) {
        auto bound = transport_.bind("127.0.0.1", port);
        port_ = bound ? *bound : -1;
        if (port_ > 0) thread_ = std::thread([this] { transport_.run(); });
    }
    ~TestHttpServer() { stop(); }
    TestHttpServer(const TestHttpServer&) = delete;
    TestHttpServer& operator=(const TestHttpServer&) = delete;

    [[nodiscard]] int port() const { return port_; }
    void stop() {
        transport_.stop();
        if (thread_.joinable()) thread_.join();
        pool_.stop();
    }

private:
    static web::http::TransportLimits limits() {
        web::http::TransportLimits limits;
        // Handlers in tests may block; two threads keep the peer answering.
        limits.threads = 2;
        return limits;
    }

    web::http::Router router_;
    web::http::ComputePool pool_;
    web::http::Transport transport_;
    std::thread thread_;
    int port_ = -1;
};

}  // namespace zuv41::test
