#pragma once
// A small HTTP/1.1 client: one connection to one host, kept open between
// exchanges, each exchange bounded by one overall time limit (connecting,
// sending and the whole answer). The login broker's callbacks and the tests
// use it.
#include <utility>  // before asio/awaitable.hpp, which uses std::exchange

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "web/http/request.hpp"

namespace zuv41::web::http {

struct ClientReply {
    int status = 0;
    Headers headers;
    std::string body;

    [[nodiscard]] std::string header(std::string_view name) const;
};

struct ClientError {
    enum class Kind { Connect, Write, Read, TimedOut };
    Kind kind = Kind::Connect;
    std::string detail;
};

using ClientResult = std::expected<ClientReply, ClientError>;

// Looks a host name up and gives its addresses, or the reason it could not.
// The exchange waits for it only until its own deadline: a lookup still
// running then is abandoned (left to finish on its own) and the exchange
// fails as timed out.
using Endpoints = boost::asio::ip::tcp::resolver::results_type;
using NameLookup =
    std::function<boost::asio::awaitable<std::expected<Endpoints, std::string>>(std::string host, std::string port)>;

// The system's resolver, awaited without holding a thread.
[[nodiscard]] NameLookup systemNameLookup();

class HttpClient {
public:
    HttpClient(std::string host, int port);
    ~HttpClient();
    HttpClient(HttpClient&&) noexcept;
    HttpClient& operator=(HttpClient&&) noexcept;

    // The limit of each exchange as a whole; 30 s unless set.
    void setTimeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }
    // Sent with every request unless the request names it itself: Host is
    // "<host>:<port>" by default.
    [[nodiscard]] const std::string& host() const { return host_; }
    [[nodiscard]] int port() const { return port_; }

    // One exchange, waiting in the calling thread. A kept connection the
    // peer has closed meanwhile is replaced once.
    ClientResult send(std::string_view method, std::string_view target, const Headers& headers,
                      std::string_view body);

    // One exchange on a fresh connection, awaited without holding a thread;
    // `timeout` bounds all of it, the name lookup included. The lookup is
    // the system's unless one is given.
    static boost::asio::awaitable<ClientResult> fetch(std::string host, int port, std::string method,
                                                      std::string target, Headers headers, std::string body,
                                                      std::chrono::milliseconds timeout, NameLookup lookup = {});

private:
    struct Connection;

    std::string host_;
    int port_;
    std::chrono::milliseconds timeout_{std::chrono::seconds(30)};
    std::unique_ptr<Connection> connection_;
};

}  // namespace zuv41::web::http
