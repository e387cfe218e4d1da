#pragma once
// The HTTP/1.1 transport: one listener and its connections, served as
// coroutines on one io_context that as many threads as the machine has
// cores run. No connection holds a thread while it waits.
//
// For each request the transport reads the request line and the headers,
// asks the router whether to go on (redirects, 404, a refused token are
// answered there, before the body is read), reads the body, and runs the
// route: inline, as a coroutine, or on the compute pool. A reply written
// before the body was read closes the connection, so no unread byte is
// ever taken for the next request.
#include <utility>  // before asio/awaitable.hpp, which uses std::exchange

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "pkg/shared/base/result.hpp"
#include "web/http/compute_pool.hpp"
#include "web/http/router.hpp"

namespace zuv41::web::http {

struct TransportLimits {
    // The request line and the header fields together; larger is 431.
    std::size_t maxHeaderBytes = 16 * 1024;
    // A request body; larger is 413 {"error": "Request body too large"}.
    std::size_t maxBodyBytes = 1024 * 1024;
    // A whole request, from its first byte to its last.
    std::chrono::milliseconds requestTimeout = std::chrono::seconds(30);
    // Writing a reply.
    std::chrono::milliseconds writeTimeout = std::chrono::seconds(30);
    // A kept-alive connection waiting for its next request.
    std::chrono::milliseconds idleTimeout = std::chrono::seconds(120);
    // Connections open at once; further ones are accepted and closed at once.
    std::size_t maxConnections = 50'000;
    // Threads running the connections; 0 for one per core.
    unsigned threads = 0;
};

// Raises the soft limit on open files to the hard limit; gives the limit
// now in force.
std::size_t raiseOpenFileLimit();

class Transport {
public:
    // `router` and `pool` must outlive the Transport.
    Transport(const Router& router, ComputePool& pool, TransportLimits limits);
    ~Transport();
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    // Binds and listens; `port` 0 lets the system choose. Gives the bound port.
    Result<int> bind(const std::string& host, int port);
    // Serves until stop(); the calling thread is one of the serving threads.
    void run();
    // Closes the listener and ends every connection; safe from any thread.
    void stop();

    [[nodiscard]] std::size_t openConnections() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace zuv41::web::http
