// g++ 12 takes the coroutine frames' own operator new and delete for a
// mismatch once it inlines them at -O2; they are a matching pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "web/http/transport.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <exception>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
// g++ 12 sees the parser's optional Content-Length as maybe unset once it
// inlines the header parser into the reads here; it is set before use.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#pragma GCC diagnostic pop

#include "audit/logger.hpp"
#include "core/log.hpp"
#include "crypto/secure.hpp"
#include "web/http/pending_limit.hpp"
#include "web/http/reply.hpp"
#include "web/http/wire.hpp"

namespace zuv41::web::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// A connection's socket, its timer and its coroutines run on one strand,
// named by its own type rather than through asio's type-erased executor:
// the erased form copies the strand onto the heap at each operation.
using Strand = asio::strand<asio::io_context::executor_type>;
using Socket = asio::basic_stream_socket<tcp, Strand>;
using Timer = asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>, Strand>;
template <class T>
using Task = asio::awaitable<T, Strand>;
constexpr asio::use_awaitable_t<Strand> useTask;

// How long and how much a closing connection reads and drops.
constexpr std::chrono::seconds kLingerTime{2};
constexpr std::size_t kLingerBytes = 4 * 1024 * 1024;

// Counts a connection for as long as it lives.
class Counted {
public:
    explicit Counted(std::atomic<std::size_t>& count) : count_(count) {}
    ~Counted() { count_.fetch_sub(1, std::memory_order_relaxed); }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;

private:
    std::atomic<std::size_t>& count_;
};

// A connection's socket and its one deadline. A single timer per connection
// closes the socket once the deadline has passed. Moving the deadline later
// is a store; the timer is set again only when the deadline moves earlier
// than the time it waits for, so a request does not start and cancel a wait
// for each read and write.
struct Connection {
    using Clock = Timer::clock_type;

    // `step`: the shortest of the limits the session sets (see watch).
    Connection(Socket s, Clock::duration step) : socket(std::move(s)), timer(socket.get_executor()), step(step) {}

    void expiresAfter(Clock::duration limit) { expiresAt(Clock::now() + limit); }
    // No deadline: while the route runs (a long poll waits as long as it
    // needs), the connection is not timed.
    void expiresNever() { deadline = Clock::time_point::max(); }

    // Closes the socket at the deadline; ends once the connection is done.
    static Task<void> watch(std::shared_ptr<Connection> self);
    // Ends the watch (the session is over).
    void finish() noexcept {
        done = true;
        timer.cancel();
    }

    Socket socket;
    Timer timer;
    const Clock::duration step;
    Clock::time_point deadline = Clock::time_point::max();
    bool expired = false;
    bool done = false;

private:
    void expiresAt(Clock::time_point at) {
        deadline = at;
        // The watch waits for a later time: it wakes and waits again.
        if (at < timer.expiry()) timer.expires_at(at);
    }
};

Task<void> Connection::watch(std::shared_ptr<Connection> self) {
    beast::error_code ec;
    while (!self->done) {
        // Never later than one step from now: a deadline the session sets
        // next (now + a limit) is then never earlier than the timer, and
        // moving it costs no wake-up.
        const Clock::time_point now = Clock::now();
        const bool capped = self->step > Clock::duration::zero() && self->deadline - now > self->step;
        self->timer.expires_at(capped ? now + self->step : self->deadline);
        co_await self->timer.async_wait(asio::redirect_error(useTask, ec));
        if (self->done) co_return;
        if (Clock::now() >= self->deadline) {
            // The reads and writes under way end with operation_aborted.
            self->expired = true;
            self->socket.close(ec);
            co_return;
        }
    }
}

// Ends a connection's watch when its session ends, however it ends.
class Finished {
public:
    explicit Finished(Connection& connection) : connection_(connection) {}
    ~Finished() { connection_.finish(); }
    Finished(const Finished&) = delete;
    Finished& operator=(const Finished&) = delete;

private:
    Connection& connection_;
};

std::string errorText(const beast::error_code& ec) {
    std::string text = ec.message();
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

}  // namespace

std::size_t raiseOpenFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return static_cast<std::size_t>(limit.rlim_cur);
}

struct Transport::State {
    State(const Router& router, ComputePool& pool, TransportLimits limits)
        : router(router), pool(pool), limits(limits) {}
    // The listener goes first; the context then destroys the connections
    // still suspended in it, while the count they keep is still there.
    ~State() { acceptor.reset(); }

    asio::awaitable<void> acceptLoop();
    Task<void> session(Socket socket);
    // A route that waits: its coroutine, or its handler on the compute pool.
    Task<void> awaitRoute(RunOn where, const Route& route, Request& req, Response& res);

    const Router& router;
    ComputePool& pool;
    const TransportLimits limits;
    std::atomic<std::size_t> open{0};
    asio::io_context context;
    // On a strand of its own: stop() closes it while an accept may be
    // starting on another thread.
    std::optional<tcp::acceptor> acceptor{std::in_place, asio::make_strand(context)};
};

Transport::Transport(const Router& router, ComputePool& pool, TransportLimits limits)
    : state_(std::make_unique<State>(router, pool, limits)) {}

Transport::~Transport() { stop(); }

std::size_t Transport::openConnections() const { return state_->open.load(); }

Result<int> Transport::bind(const std::string& host, int port) {
    beast::error_code ec;
    tcp::resolver resolver(state_->context);
    auto endpoints = resolver.resolve(host, std::to_string(port), tcp::resolver::passive, ec);
    if (ec || endpoints.empty()) return fail("lookup {}: {}", host, ec ? errorText(ec) : "no address");
    const tcp::endpoint endpoint = endpoints.begin()->endpoint();
    tcp::acceptor& acceptor = *state_->acceptor;
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return fail("socket: {}", errorText(ec));
    // SO_REUSEADDR but not SO_REUSEPORT: a second listener on the same port
    // must fail. TCP_NODELAY, inherited by accepted connections: a reply
    // written in two pieces must not wait for the client's delayed ACK.
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor.set_option(tcp::no_delay(true), ec);
    acceptor.bind(endpoint, ec);
    if (ec) {
        acceptor.close();
        return fail("bind: {}", errorText(ec));
    }
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        acceptor.close();
        return fail("listen: {}", errorText(ec));
    }
    return static_cast<int>(acceptor.local_endpoint().port());
}

void Transport::run() {
    State& st = *state_;
    asio::co_spawn(st.acceptor->get_executor(), st.acceptLoop(), asio::detached);
    unsigned threads = st.limits.threads != 0 ? st.limits.threads : std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::thread> others;
    auto serve = [&st] {
        for (;;) {
            try {
                st.context.run();
                return;
            } catch (const std::exception& e) {
                core::logf("http: serving thread caught: {}", e.what());
            }
        }
    };
    for (unsigned i = 1; i < threads; ++i) others.emplace_back(serve);
    serve();
    for (auto& t : others) t.join();
}

void Transport::stop() {
    State* st = state_.get();
    asio::post(st->acceptor->get_executor(), [st] {
        beast::error_code ignored;
        st->acceptor->close(ignored);
        st->context.stop();
    });
    // A context that is not running yet stops here too.
    st->context.stop();
}

asio::awaitable<void> Transport::State::acceptLoop() {
    for (;;) {
        Socket socket(asio::make_strand(context));
        beast::error_code ec;
        co_await acceptor->async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
        if (ec) {
            // Out of descriptors or memory: give the connections a moment
            // to end instead of spinning on the error.
            core::logf("http: accept: {}", ec.message());
            asio::steady_timer pause(context, std::chrono::milliseconds(50));
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        if (open.load(std::memory_order_relaxed) >= limits.maxConnections) {
            // Over the cap: closed at once, so the listen queue never stalls.
            socket.close(ec);
            continue;
        }
        open.fetch_add(1, std::memory_order_relaxed);
        try {
            auto executor = socket.get_executor();
            asio::co_spawn(executor, session(std::move(socket)), asio::detached);
        } catch (const std::exception& e) {
            // Out of memory for one more connection: that one is dropped,
            // the listener goes on.
            open.fetch_sub(1, std::memory_order_relaxed);
            core::logf("http: accept: {}", e.what());
        }
    }
}

Task<void> Transport::State::awaitRoute(RunOn where, const Route& route, Request& req, Response& res) {
    // A route's own coroutine is written for asio's usual executor: it runs
    // as a coroutine of its own on the connection's strand, awaited (its
    // exception comes back here).
    switch (where) {
        case RunOn::Coroutine:
            co_await asio::co_spawn(co_await asio::this_coro::executor, route.async(req, res), useTask);
            break;
        case RunOn::ComputePool:
            if (!co_await asio::co_spawn(co_await asio::this_coro::executor, pool.run([&] { route.handler(req, res); }),
                                         useTask)) {
                sendAPIError(res, kTooManyPendingRequests, 503);
            }
            break;
        case RunOn::Inline:
        case RunOn::Nothing:
            break;
    }
}

Task<void> Transport::State::session(Socket socket) {
    Counted counted(open);
    beast::error_code ec;
    std::string remoteAddr;
    int remotePort = 0;
    if (auto peer = socket.remote_endpoint(ec); !ec) {
        remoteAddr = peer.address().to_string();
        remotePort = peer.port();
    }
    auto connection = std::make_shared<Connection>(
        std::move(socket), std::min({limits.idleTimeout, limits.requestTimeout, limits.writeTimeout}));
    Finished finished(*connection);
    Socket& stream = connection->socket;
    // Replies are first written without waiting (see below); a socket that
    // could block there would hold the strand, and the deadline with it.
    stream.non_blocking(true, ec);
    if (ec) co_return;
    // It starts once this coroutine first waits, a deadline set by then.
    asio::co_spawn(stream.get_executor(), Connection::watch(connection), asio::detached);
    ReadBuffer buffer = newReadBuffer(limits);

    for (;;) {
        // Idle until the first byte of the next request.
        if (buffer.size() == 0) {
            connection->expiresAfter(limits.idleTimeout);
            const std::size_t n = co_await stream.async_read_some(buffer.prepare(4096),
                                                                  asio::redirect_error(useTask, ec));
            if (ec) co_return;
            buffer.commit(n);
        }
        // One deadline for the whole request, headers and body.
        connection->expiresAfter(limits.requestTimeout);
        RequestParser parser;
        limitParser(parser, limits);
        // A head already whole in the buffer (the usual case: it came in
        // the first read) is parsed here, as Beast's read would parse it
        // first; only a head still arriving goes through Beast's read.
        ec = {};
        buffer.consume(parser.put(buffer.data(), ec));
        if (ec == http::error::need_more || (!ec && !parser.is_header_done())) {
            ec = {};
            co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(useTask, ec));
        }
        if (connection->expired) co_return;

        Request req;
        Response res;
        bool bodyRead = false;
        const Route* route = nullptr;
        const HeadRead head = takeHead(ec, parser, req, res);
        if (head == HeadRead::Dropped) co_return;
        if (head == HeadRead::Request) {
            req.remoteAddr = remoteAddr;
            req.remotePort = remotePort;
            route = router.admit(req, res);
            bodyRead = parser.is_done();
            if (route != nullptr && !bodyRead) {
                if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
                    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                    co_await asio::async_write(stream, asio::buffer(kContinue.data(), kContinue.size()),
                                               asio::redirect_error(useTask, ec));
                    if (ec) co_return;
                }
                co_await http::async_read(stream, buffer, parser, asio::redirect_error(useTask, ec));
                if (connection->expired) co_return;
                switch (takeBody(ec, parser, req, res)) {
                    case BodyRead::Read:
                        bodyRead = true;
                        break;
                    case BodyRead::Answered:
                        route = nullptr;
                        break;
                    case BodyRead::Dropped:
                        co_return;
                }
            }
        }
        const bool keepAlive = !ec && parser.get().keep_alive();

        if (route != nullptr) {
            connection->expiresNever();
            std::string failure;
            try {
                // Most routes answer at once, with no coroutine of their own.
                const RunOn where = whereToRun(*route, req);
                if (where == RunOn::Inline) {
                    route->handler(req, res);
                } else if (where != RunOn::Nothing) {
                    co_await awaitRoute(where, *route, req, res);
                }
            } catch (const std::exception& e) {
                failure = e.what();
            } catch (...) {
                failure = "unknown error";
            }
            if (!failure.empty()) {
                // A failing handler abandons its own request only: a bare
                // 500, and the connection is closed.
                core::logf("http: request from {} abandoned: {}", peerAddress(req), audit::escapeField(failure));
                // Whatever the handler had written may hold a secret.
                crypto::wipe(res.body);
                res = Response();
                sendTextError(res, "Internal Server Error", 500);
                res.setHeader("Connection", "close");
            }
        }
        crypto::wipe(req.body);
        addStandardHeaders(res);

        const auto connectionField = res.headers.find("Connection");
        const bool close = !keepAlive || !bodyRead ||
                           (connectionField != res.headers.end() && beast::iequals(connectionField->second, "close"));
        WireReply reply = wireReply(res, close);
        connection->expiresAfter(limits.writeTimeout);
        // A reply to HEAD is its head alone.
        const std::size_t bodyBytes = req.method == "HEAD" ? 0 : reply.body.size();
        std::array<asio::const_buffer, 2> wire{asio::buffer(reply.head), asio::buffer(reply.body.data(), bodyBytes)};
        // Most replies fit the socket's send buffer: written at once, with
        // no wait; whatever does not fit is written as the socket drains.
        const std::size_t sent = stream.write_some(wire, ec);
        if (ec == asio::error::would_block || (!ec && sent < asio::buffer_size(wire))) {
            wire[1] += sent > wire[0].size() ? sent - wire[0].size() : 0;
            wire[0] += sent;
            co_await asio::async_write(stream, wire, asio::redirect_error(useTask, ec));
        }
        // Every reply is wiped once written or failed, sensitive or not: a
        // handler that forgot the flag still leaves no secret behind.
        crypto::wipe(reply.head);
        crypto::wipe(reply.body);
        crypto::wipe(res.body);
        if (ec) co_return;
        if (close) {
            // Whatever the client still sends (a body we did not read) is
            // read and dropped for a moment, so that closing does not reset
            // the connection before the client has read the reply.
            stream.shutdown(tcp::socket::shutdown_send, ec);
            connection->expiresAfter(kLingerTime);
            std::size_t drained = 0;
            while (!ec && drained < kLingerBytes) {
                buffer.consume(buffer.size());
                drained += co_await stream.async_read_some(buffer.prepare(16 * 1024),
                                                           asio::redirect_error(useTask, ec));
            }
            co_return;
        }
    }
}

}  // namespace zuv41::web::http
