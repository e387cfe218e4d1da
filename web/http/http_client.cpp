#include "web/http/http_client.hpp"

#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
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

ClientResult failure(ClientError::Kind kind, const beast::error_code& ec) {
    if (ec == beast::error::timeout) return std::unexpected(ClientError{ClientError::Kind::TimedOut, ec.message()});
    return std::unexpected(ClientError{kind, ec.message()});
}

std::chrono::milliseconds remaining(SteadyClock::time_point deadline) {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()));
}

asio::awaitable<ClientResult> connectTo(beast::tcp_stream& stream, const std::string& host, int port,
                                        SteadyClock::time_point deadline) {
    beast::error_code ec;
    const auto executor = co_await asio::this_coro::executor;
    tcp::resolver resolver(executor);
    auto endpoints = co_await resolver.async_resolve(host, std::to_string(port),
                                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return failure(ClientError::Kind::Connect, ec);
    if (remaining(deadline).count() == 0) {
        co_return std::unexpected(ClientError{ClientError::Kind::TimedOut, "name lookup"});
    }
    stream.expires_after(remaining(deadline));
    co_await stream.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return failure(ClientError::Kind::Connect, ec);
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
    for (const auto& [name, value] : headers) request.set(name, value);
    request.body().assign(body.data(), body.size());
    if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
        request.content_length(body.size());
    }

    beast::error_code ec;
    stream.expires_after(remaining(deadline));
    co_await http::async_write(stream, request, asio::redirect_error(asio::use_awaitable, ec));
    // Callback bodies carry peppers.
    crypto::wipe(request.body());
    if (ec) co_return failure(ClientError::Kind::Write, ec);

    http::response_parser<http::string_body> parser;
    parser.body_limit(kMaxReplyBody);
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
    if (!message.keep_alive()) stream.socket().close(ec);
    co_return reply;
}

std::string hostHeaderOf(const std::string& host, int port) {
    if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
    return fmt::format("{}:{}", host, port);
}

}  // namespace

std::string ClientReply::header(std::string_view name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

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
    const auto deadline = SteadyClock::now() + timeout_;
    const std::string hostHeader = hostHeaderOf(host_, port_);
    std::optional<ClientResult> outcome;
    auto run = [&]() -> asio::awaitable<void> {
        for (int attempt = 0; attempt < 2; ++attempt) {
            const bool reused = c.stream && c.stream->socket().is_open();
            if (!reused) {
                c.stream.emplace(c.context);
                c.buffer.clear();
                auto connected = co_await connectTo(*c.stream, host_, port_, deadline);
                if (!connected) {
                    outcome = std::move(connected);
                    co_return;
                }
            }
            auto result = co_await exchange(*c.stream, c.buffer, hostHeader, method, target, headers, body, deadline);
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
    c.context.restart();
    asio::co_spawn(c.context, run(), asio::detached);
    c.context.run();
    if (!outcome) return std::unexpected(ClientError{ClientError::Kind::Read, "exchange did not finish"});
    return std::move(*outcome);
}

asio::awaitable<ClientResult> HttpClient::fetch(std::string host, int port, std::string method, std::string target,
                                                Headers headers, std::string body,
                                                std::chrono::milliseconds timeout) {
    const auto deadline = SteadyClock::now() + timeout;
    beast::tcp_stream stream(co_await asio::this_coro::executor);
    beast::flat_buffer buffer{kReadBufferLimit};
    auto connected = co_await connectTo(stream, host, port, deadline);
    if (!connected) co_return connected;
    auto result = co_await exchange(stream, buffer, hostHeaderOf(host, port), method, target, headers, body, deadline);
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    co_return result;
}

}  // namespace zuv41::web::http
