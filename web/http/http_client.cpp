/*
 * Carries out HTTP/1.1 exchanges over TCP with Beast, each under one deadline fixed at its start.
 * connectTo races a NameLookup against that deadline through lookupBefore, then connects within
 * the time left. exchange writes one request, reads one reply, and closes the socket when the
 * reply does not allow keep-alive. HttpClient::send runs these on the client's own io_context in
 * the calling thread and reuses a stream that is still open. fetch awaits them on the caller's
 * executor with a fresh stream each time.
 */
#include "web/http/http_client.hpp"

#include <exception>
#include <optional>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "crypto/secure.hpp"

namespace zuv41::web::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

// Answers larger than this are not read (pages and files of the service
// are far smaller).
constexpr std::uint64_t kMaxReplyBody = 64ull << 20;
// A reply's bytes wait in the read buffer only until the parser takes them:
// the header block (8 KiB by default) or one chunk line, plus one read.
constexpr std::size_t kReadBufferLimit = 8 * 1024 + 64 * 1024;

// Beast's timeout error comes from the stream's expiry, so it becomes TimedOut whatever stage
// failed; any other error keeps the stage's kind.
ClientResult failure(ClientError::Kind kind, const beast::error_code& ec) {
    if (ec == beast::error::timeout) return std::unexpected(ClientError{ClientError::Kind::TimedOut, ec.message()});
    return std::unexpected(ClientError{kind, ec.message()});
}

// Clamped at zero, so a deadline already passed gives a zero expiry rather than a negative one;
// duration_cast truncates, so 1.5 ms left becomes 1 ms.
std::chrono::milliseconds remaining(SteadyClock::time_point deadline) {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()));
}

using LookupResult = std::expected<Endpoints, std::string>;

// A lookup with the function that makes it kept alive as long as it runs
// (a capturing lambda's coroutine reads its captures from the lambda).
asio::awaitable<LookupResult> runLookup(NameLookup lookup, std::string host, std::string port) {
    co_return co_await lookup(std::move(host), std::move(port));
}

// Waits for `lookup` until `deadline`; none when the deadline came first.
// The lookup is not waited for then: it finishes (or not) on its own, and
// its result is dropped.
asio::awaitable<std::optional<LookupResult>> lookupBefore(const NameLookup& lookup, const std::string& host,
                                                          int port, SteadyClock::time_point deadline) {
    // The timer and the lookup's completion share a strand, so they never
    // run at once; the first of them resumes the waiting coroutine.
    struct Race {
        explicit Race(const asio::any_io_executor& executor) : strand(asio::make_strand(executor)), timer(strand) {}
        // Resumes the waiter at most once: the first caller, timer or lookup, takes the handler,
        // and the later caller finds it empty and returns.
        void finish(std::optional<LookupResult> outcome) {
            if (!waiter) return;
            auto resume = std::move(waiter);
            waiter = nullptr;
            resume(std::move(outcome));
        }
        asio::strand<asio::any_io_executor> strand;
        asio::steady_timer timer;
        std::move_only_function<void(std::optional<LookupResult>)> waiter;
    };
    const auto executor = co_await asio::this_coro::executor;
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<LookupResult>)>(
        [&](auto handler) {
            // Shared by the timer handler and the lookup's completion, so the race stays alive
            // until the last of them has run, even after the waiter has resumed.
            auto race = std::make_shared<Race>(executor);
            // Posting to the handler's associated executor resumes the awaiting coroutine on its
            // own executor and never inline inside finish on the strand.
            race->waiter = [handler = std::move(handler)](std::optional<LookupResult> outcome) mutable {
                auto resumeOn = asio::get_associated_executor(handler);
                asio::post(resumeOn, [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
                    handler(std::move(outcome));
                });
            };
            // The captures are copies because the lookup may outlive this coroutine when the timer
            // wins. Running on the strand puts arming, starting and both completions in one order.
            asio::dispatch(race->strand, [race, lookup, host, port = std::to_string(port), deadline] {
                race->timer.expires_at(deadline);
                // When the lookup finishes first it cancels the timer, but this handler still runs
                // later on the strand and finds the waiter already taken.
                race->timer.async_wait([race](const beast::error_code&) { race->finish(std::nullopt); });
                asio::co_spawn(race->strand, runLookup(lookup, host, port),
                               [race](std::exception_ptr failure, LookupResult found) {
                                   race->timer.cancel();
                                   // A thrown exception becomes an ordinary lookup failure, which
                                   // connectTo reports as a Connect error.
                                   if (failure) found = std::unexpected(std::string("name lookup failed"));
                                   race->finish(std::move(found));
                               });
            });
        },
        asio::use_awaitable);
}

asio::awaitable<ClientResult> connectTo(beast::tcp_stream& stream, const std::string& host, int port,
                                        SteadyClock::time_point deadline, const NameLookup& lookup) {
    const NameLookup resolve = lookup ? lookup : systemNameLookup();
    std::optional<LookupResult> found = co_await lookupBefore(resolve, host, port, deadline);
    if (!found) co_return std::unexpected(ClientError{ClientError::Kind::TimedOut, "name lookup"});
    if (!*found) co_return std::unexpected(ClientError{ClientError::Kind::Connect, found->error()});
    // A lookup that ends exactly at the deadline leaves no time, so it counts as a lookup timeout
    // and the stream is never given a zero expiry.
    if (remaining(deadline).count() == 0) {
        co_return std::unexpected(ClientError{ClientError::Kind::TimedOut, "name lookup"});
    }
    beast::error_code ec;
    // When the expiry passes, async_connect fails with Beast's timeout, which failure maps to
    // TimedOut. The resolved endpoints are tried in turn within this one budget.
    stream.expires_after(remaining(deadline));
    co_await stream.async_connect(**found, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return failure(ClientError::Kind::Connect, ec);
    // The error from setting no_delay is written to ec and never checked, so it cannot fail the
    // connect.
    stream.socket().set_option(tcp::no_delay(true), ec);
    co_return ClientReply{};
}

// One request and its answer on a connected stream.
asio::awaitable<ClientResult> exchange(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                       const std::string& hostHeader, std::string_view method,
                                       std::string_view target, const Headers& headers, std::string_view body,
                                       SteadyClock::time_point deadline) {
    http::request<http::string_body> request;
    request.version(11);
    request.method_string(beast::string_view(method.data(), method.size()));
    request.target(beast::string_view(target.data(), target.size()));
    request.set(http::field::host, hostHeader);
    // These are set after Host, so a caller header named Host replaces the default.
    for (const auto& [name, value] : headers) request.set(name, value);
    request.body().assign(body.data(), body.size());
    // Content-Length goes out for any body, and as 0 for an empty POST, PUT or PATCH. Other empty
    // requests carry none.
    if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
        request.content_length(body.size());
    }

    beast::error_code ec;
    // This one expiry also covers the read below, which does not set its own.
    stream.expires_after(remaining(deadline));
    co_await http::async_write(stream, request, asio::redirect_error(asio::use_awaitable, ec));
    // Callback bodies carry peppers.
    crypto::wipe(request.body());
    if (ec) co_return failure(ClientError::Kind::Write, ec);

    http::response_parser<http::string_body> parser;
    parser.body_limit(kMaxReplyBody);
    // A HEAD reply announces a body length but sends no body; skip keeps the parser from waiting
    // for one.
    if (method == "HEAD") parser.skip(true);
    co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return failure(ClientError::Kind::Read, ec);

    auto& message = parser.get();
    ClientReply reply;
    reply.status = static_cast<int>(message.result_int());
    for (const auto& field : message) {
        reply.headers.emplace(std::string(field.name_string()), std::string(field.value()));
    }
    reply.body = std::move(message.body());
    // A closed socket makes the next send open a new connection instead of reusing this one.
    if (!message.keep_alive()) stream.socket().close(ec);
    co_return reply;
}

// A colon marks an IPv6 literal, which needs brackets: "::1" with 8080 gives "[::1]:8080", and
// "localhost" gives "localhost:8080".
std::string hostHeaderOf(const std::string& host, int port) {
    if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
    return fmt::format("{}:{}", host, port);
}

}  // namespace

// Each call builds its own resolver on the awaiting coroutine's executor. Errors come back as
// message text, not as exceptions.
NameLookup systemNameLookup() {
    return [](std::string host, std::string port) -> asio::awaitable<std::expected<Endpoints, std::string>> {
        tcp::resolver resolver(co_await asio::this_coro::executor);
        beast::error_code ec;
        auto found = co_await resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return std::unexpected(ec.message());
        co_return found;
    };
}

std::string ClientReply::header(std::string_view name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

// A private io_context lets send run its coroutine to completion in the calling thread. The stream
// is optional so a fresh one can be emplaced after a close.
struct HttpClient::Connection {
    asio::io_context context;
    std::optional<beast::tcp_stream> stream;
    beast::flat_buffer buffer{kReadBufferLimit};
};

HttpClient::HttpClient(std::string host, int port)
    : host_(std::move(host)), port_(port), connection_(std::make_unique<Connection>()) {}

HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

ClientResult HttpClient::send(std::string_view method, std::string_view target, const Headers& headers,
                              std::string_view body) {
    Connection& c = *connection_;
    // One deadline covers the whole call, retry included, so a second attempt gets only what the
    // first left.
    const auto deadline = SteadyClock::now() + timeout_;
    const std::string hostHeader = hostHeaderOf(host_, port_);
    std::optional<ClientResult> outcome;
    auto run = [&]() -> asio::awaitable<void> {
        // There are at most two attempts. The second follows only a failed exchange on a reused
        // connection, and it connects afresh because that socket was just closed.
        for (int attempt = 0; attempt < 2; ++attempt) {
            const bool reused = c.stream && c.stream->socket().is_open();
            if (!reused) {
                c.stream.emplace(c.context);
                // Bytes left over from the old connection must not be parsed as part of the new
                // one's reply.
                c.buffer.clear();
                auto connected = co_await connectTo(*c.stream, host_, port_, deadline, {});
                if (!connected) {
                    outcome = std::move(connected);
                    co_return;
                }
            }
            auto result = co_await exchange(*c.stream, c.buffer, hostHeader, method, target, headers, body, deadline);
            // A timeout ends the call even on a reused connection, since the shared deadline is
            // spent.
            if (!result) {
                beast::error_code ignored;
                c.stream->socket().close(ignored);
                // A kept connection may have been closed by the peer while idle.
                if (reused && result.error().kind != ClientError::Kind::TimedOut) continue;
            }
            outcome = std::move(result);
            co_return;
        }
    };
    // A previous run() returned once it ran out of work, which leaves the context stopped, so it
    // has to be restarted first.
    c.context.restart();
    // With detached, an exception escaping the coroutine is dropped, which leaves outcome empty.
    asio::co_spawn(c.context, run(), asio::detached);
    c.context.run();
    if (!outcome) return std::unexpected(ClientError{ClientError::Kind::Read, "exchange did not finish"});
    return std::move(*outcome);
}

asio::awaitable<ClientResult> HttpClient::fetch(std::string host, int port, std::string method, std::string target,
                                                Headers headers, std::string body,
                                                std::chrono::milliseconds timeout, NameLookup lookup) {
    const auto deadline = SteadyClock::now() + timeout;
    // Callback bodies carry peppers.
    crypto::WipeOnExit wipeBody(body);
    beast::tcp_stream stream(co_await asio::this_coro::executor);
    beast::flat_buffer buffer{kReadBufferLimit};
    auto connected = co_await connectTo(stream, host, port, deadline, lookup);
    if (!connected) co_return connected;
    auto result = co_await exchange(stream, buffer, hostHeaderOf(host, port), method, target, headers, body, deadline);
    beast::error_code ignored;
    // Shutdown errors are ignored because the result is already decided.
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    co_return result;
}

}  // namespace zuv41::web::http
