// g++ 12 takes the coroutine frames' own operator new and delete for a
// mismatch once it inlines them at -O2; they are a matching pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "web/http/transport.hpp"

#include <sys/resource.h>

#include <algorithm>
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
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/log.hpp"
#include "crypto/secure.hpp"
#include "web/http/reply.hpp"

namespace zuv41::web::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// How long and how much a closing connection reads and drops.
constexpr std::chrono::seconds kLingerTime{2};
constexpr std::size_t kLingerBytes = 4 * 1024 * 1024;
// What one read may add to a connection's buffer beyond a header block.
constexpr std::size_t kReadChunkBytes = 64 * 1024;

// A request body grows as a chunked body arrives: every buffer it leaves
// behind is wiped as it is freed.
using RequestBody = http::basic_string_body<char, std::char_traits<char>, crypto::WipingAllocator<char>>;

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

std::string errorText(const beast::error_code& ec) {
    std::string text = ec.message();
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

// Whether a status forbids a body (and a Content-Length that announces one).
bool bodiless(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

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
    asio::awaitable<void> session(tcp::socket socket);
    asio::awaitable<void> runRoute(const Route& route, Request& req, Response& res);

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
        tcp::socket socket(asio::make_strand(context));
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

asio::awaitable<void> Transport::State::runRoute(const Route& route, Request& req, Response& res) {
    if (route.async) {
        co_await route.async(req, res);
    } else if (route.work == Work::Compute && req.method != "GET" && req.method != "HEAD") {
        co_await pool.run([&] { route.handler(req, res); });
    } else if (route.handler) {
        route.handler(req, res);
    }
}

asio::awaitable<void> Transport::State::session(tcp::socket socket) {
    Counted counted(open);
    beast::error_code ec;
    std::string remoteAddr;
    int remotePort = 0;
    if (auto peer = socket.remote_endpoint(ec); !ec) {
        remoteAddr = peer.address().to_string();
        remotePort = peer.port();
    }
    beast::tcp_stream stream(std::move(socket));
    // Bounded: a chunk line or trailer that never ends must not grow it
    // (the parser takes body bytes out as they arrive, so the body limit
    // still applies on its own). Wiped as it is freed: it held the bodies.
    beast::basic_flat_buffer<crypto::WipingAllocator<char>> buffer(limits.maxHeaderBytes + kReadChunkBytes);

    for (;;) {
        // Idle until the first byte of the next request.
        if (buffer.size() == 0) {
            stream.expires_after(limits.idleTimeout);
            const std::size_t n = co_await stream.async_read_some(buffer.prepare(4096),
                                                                  asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            buffer.commit(n);
        }
        // One deadline for the whole request, headers and body.
        stream.expires_after(limits.requestTimeout);
        http::request_parser<RequestBody> parser;
        parser.header_limit(static_cast<std::uint32_t>(limits.maxHeaderBytes));
        parser.body_limit(limits.maxBodyBytes);
        co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));

        Request req;
        Response res;
        bool bodyRead = false;
        const Route* route = nullptr;
        if (ec == http::error::header_limit) {
            sendTextError(res, "431 Request Header Fields Too Large", 431);
        } else if (ec == http::error::body_limit) {
            sendAPIError(res, "Request body too large", 413);
        } else if (ec == beast::error::timeout || ec == http::error::end_of_stream || ec == asio::error::eof ||
                   ec == asio::error::operation_aborted || ec == asio::error::connection_reset) {
            co_return;
        } else if (ec) {
            sendTextError(res, "400 Bad Request", 400);
        } else {
            auto& head = parser.get();
            req.method = std::string(head.method_string());
            req.target = std::string(head.target());
            for (const auto& field : head) req.headers.emplace(std::string(field.name_string()), std::string(field.value()));
            req.remoteAddr = remoteAddr;
            req.remotePort = remotePort;
            req.parseTarget();
            route = router.admit(req, res);
            bodyRead = parser.is_done();
            if (route != nullptr && !bodyRead) {
                if (beast::iequals(head[http::field::expect], "100-continue")) {
                    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                    co_await asio::async_write(stream, asio::buffer(kContinue.data(), kContinue.size()),
                                               asio::redirect_error(asio::use_awaitable, ec));
                    if (ec) co_return;
                }
                co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
                if (ec == http::error::body_limit) {
                    route = nullptr;
                    res = Response();
                    sendAPIError(res, "Request body too large", 413);
                } else if (ec) {
                    co_return;
                } else {
                    bodyRead = true;
                    auto& body = parser.get().body();
                    req.body.assign(body.data(), body.size());
                    crypto::wipe(std::span(reinterpret_cast<std::uint8_t*>(body.data()), body.size()));
                }
            }
        }
        const bool keepAlive = !ec && parser.get().keep_alive();

        if (route != nullptr) {
            std::string failure;
            try {
                co_await runRoute(*route, req, res);
            } catch (const std::exception& e) {
                failure = e.what();
            } catch (...) {
                failure = "unknown error";
            }
            if (!failure.empty()) {
                // A failing handler abandons its own request only: a bare
                // 500, and the connection is closed.
                core::logf("http: request from {} abandoned: {}", peerAddress(req), failure);
                res = Response();
                sendTextError(res, "Internal Server Error", 500);
                res.setHeader("Connection", "close");
            }
        }
        crypto::wipe(req.body);

        const bool close = !keepAlive || !bodyRead || beast::iequals(res.header("Connection"), "close");
        http::response<http::string_body> reply;
        reply.version(11);
        reply.result(static_cast<unsigned>(res.status));
        for (const auto& [name, value] : res.headers) {
            if (beast::iequals(name, "Connection") || beast::iequals(name, "Content-Length")) continue;
            reply.insert(name, value);
        }
        reply.keep_alive(!close);
        if (bodiless(res.status)) {
            crypto::wipe(res.body);
        } else {
            reply.body() = std::move(res.body);
            reply.content_length(reply.body().size());
        }
        stream.expires_after(limits.writeTimeout);
        if (req.method == "HEAD") {
            http::response_serializer<http::string_body> serializer(reply);
            co_await http::async_write_header(stream, serializer, asio::redirect_error(asio::use_awaitable, ec));
        } else {
            co_await http::async_write(stream, reply, asio::redirect_error(asio::use_awaitable, ec));
        }
        // Replies carry mnemonics and keys.
        crypto::wipe(reply.body());
        if (ec) co_return;
        if (close) {
            // Whatever the client still sends (a body we did not read) is
            // read and dropped for a moment, so that closing does not reset
            // the connection before the client has read the reply.
            stream.socket().shutdown(tcp::socket::shutdown_send, ec);
            stream.expires_after(kLingerTime);
            std::size_t drained = 0;
            while (!ec && drained < kLingerBytes) {
                buffer.consume(buffer.size());
                drained += co_await stream.async_read_some(buffer.prepare(16 * 1024),
                                                           asio::redirect_error(asio::use_awaitable, ec));
            }
            co_return;
        }
    }
}

}  // namespace zuv41::web::http
