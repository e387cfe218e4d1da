// The whole-request entry: the input is what one connection sends. It is
// read with the transport's own steps (web/wire.hpp) and limits, and served
// by a real Server whose files live in a temporary folder.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
// g++ 12 sees the parsers' optional Content-Length as maybe unset once it
// inlines them here; it is set before use.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#pragma GCC diagnostic pop

#include "audit/logger.hpp"
#include "fuzz/check.hpp"
#include "fuzz/entries.hpp"
#include "pkg/shared/wordlists/wordlists.hpp"
#include "web/http/frontend_files.hpp"
#include "web/http/server.hpp"
#include "web/service.hpp"
#include "web/http/wire.hpp"

namespace zuv41::fuzz {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::string_view_literals;

// Requests served from one input at most; what follows is not read.
constexpr int kMaxRequests = 8;

// The input as the bytes a socket delivers, in the pieces the reader asks for.
class InputStream {
public:
    explicit InputStream(Input input) : rest_(input) {}

    template <class Buffers>
    std::size_t read_some(const Buffers& buffers, beast::error_code& ec) {
        if (rest_.empty()) {
            ec = asio::error::eof;
            return 0;
        }
        ec = {};
        const std::size_t n = asio::buffer_copy(buffers, asio::buffer(rest_.data(), rest_.size()));
        rest_ = rest_.subspan(n);
        return n;
    }

    template <class Buffers>
    std::size_t read_some(const Buffers& buffers) {
        beast::error_code ec;
        const std::size_t n = read_some(buffers, ec);
        if (ec) throw beast::system_error(ec);
        return n;
    }

    [[nodiscard]] bool empty() const { return rest_.empty(); }

private:
    Input rest_;
};

// Drops what is written to it (the start-up banner, the served pages).
class NullBuffer : public std::streambuf {
protected:
    int_type overflow(int_type c) override { return traits_type::not_eof(c); }
};

// A real server with its routes installed and its files (token database,
// audit log) in a temporary folder that is the working directory while the
// process runs. Built once: libFuzzer runs every input in one process.
class ServedServer {
public:
    ServedServer() : sink_(&nothing_) {
        char pattern[] = "/tmp/zuv41-fuzz-XXXXXX";
        require(::mkdtemp(pattern) != nullptr, "a temporary folder can be made");
        dir_ = pattern;
        std::filesystem::current_path(dir_);
        // As the program does at start.
        if (wordlists::FingerprintWords().empty()) {
            require(wordlists::loadAndVerifyAll().has_value(), "the word lists load");
        }
        logger_ = audit::NewLogger(true);
        server_ = web::NewServer(web::http::BuiltinFrontend(), false, &logger_);
        server_->setOutput(sink_, sink_);
        server_->setLocalIPsSource([] { return std::vector<std::string>{"10.9.8.7"}; });
        web::http::ServerConfig config;
        config.Port = web::http::kDefaultPort;
        config.Host = "127.0.0.1";
        config.Mode = "internal";
        config.CustomAddr = "127.0.0.1:0";
        server_->SetConfig(config);
        server_->SetToken(std::string(kFuzzToken));
        server_->announce();
    }
    ~ServedServer() {
        server_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    ServedServer(const ServedServer&) = delete;
    ServedServer& operator=(const ServedServer&) = delete;

    [[nodiscard]] const web::http::Router& router() const { return server_->router(); }
    [[nodiscard]] const web::http::TransportLimits& limits() const { return limits_; }

private:
    NullBuffer nothing_;
    std::ostream sink_;
    std::filesystem::path dir_;
    audit::Logger logger_;
    web::http::TransportLimits limits_;
    std::unique_ptr<web::http::Server> server_;
};

ServedServer& servedServer() {
    static ServedServer server;
    return server;
}

// What must hold for every reply that goes on the wire: the handler's
// fields are single-line tokens, and the head reads back as one reply with
// every field and the length of its body.
void checkReply(const web::http::Response& res, const web::http::WireReply& reply) {
    for (const auto& [name, value] : res.headers) {
        require(!name.empty() && name.find_first_of(":\r\n\0 "sv) == std::string_view::npos,
                "a reply's header names are tokens");
        require(value.find_first_of("\r\n\0"sv) == std::string_view::npos, "a reply's header values are one line");
    }
    require(reply.head.starts_with("HTTP/1.1 "), "a reply serialises");
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // the head alone, whatever length it announces
    beast::error_code ec;
    const std::size_t used = parser.put(asio::buffer(reply.head), ec);
    require(!ec && parser.is_header_done() && used == reply.head.size(), "a reply's head reads back whole");
    const auto& back = parser.get();
    require(back.result_int() >= 100 && back.result_int() <= 599, "a reply has a valid status");
    const std::size_t fields = static_cast<std::size_t>(std::distance(back.begin(), back.end()));
    std::size_t expected = 0;
    for (const auto& field : res.headers) {
        if (!beast::iequals(field.first, "Connection") && !beast::iequals(field.first, "Content-Length") &&
            !beast::iequals(field.first, "Transfer-Encoding")) {
            ++expected;
        }
    }
    if (back.has_content_length()) {
        require(back[http::field::content_length] == std::to_string(reply.body.size()),
                "a reply's length is its body's");
        ++expected;
    }
    if (!back.keep_alive()) ++expected;
    require(fields == expected, "a reply carries the handler's fields and no other");
}

}  // namespace

void fuzzRequest(Input input) {
    ServedServer& served = servedServer();
    const web::http::Router& router = served.router();
    InputStream stream(input);
    web::http::ReadBuffer buffer = web::http::newReadBuffer(served.limits());

    for (int count = 0; count < kMaxRequests; ++count) {
        if (buffer.size() == 0 && stream.empty()) break;
        web::http::RequestParser parser;
        web::http::limitParser(parser, served.limits());
        beast::error_code ec;
        http::read_header(stream, buffer, parser, ec);

        web::http::Request req;
        web::http::Response res;
        bool bodyRead = false;
        const web::http::Route* route = nullptr;
        const web::http::HeadRead head = web::http::takeHead(ec, parser, req, res);
        if (head == web::http::HeadRead::Dropped) break;
        if (head == web::http::HeadRead::Request) {
            req.remoteAddr = "127.0.0.1";
            req.remotePort = 40000;
            route = router.admit(req, res);
            bodyRead = parser.is_done();
            if (route != nullptr && !bodyRead) {
                http::read(stream, buffer, parser, ec);
                const web::http::BodyRead body = web::http::takeBody(ec, parser, req, res);
                if (body == web::http::BodyRead::Dropped) break;
                if (body == web::http::BodyRead::Answered) route = nullptr;
                bodyRead = body == web::http::BodyRead::Read;
            }
        }
        const bool keepAlive = !ec && parser.get().keep_alive();

        // Only the handlers that answer at once run here: the coroutines
        // wait for peers and timers (a login's callback among them), and the
        // compute pool's handlers derive memory-hard keys.
        if (route != nullptr && web::http::whereToRun(*route, req) == web::http::RunOn::Inline) route->handler(req, res);

        const bool close = !keepAlive || !bodyRead || beast::iequals(res.header("Connection"), "close");
        const web::http::WireReply reply = web::http::wireReply(res, close);
        checkReply(res, reply);
        if (close) break;
    }

    // Whatever came before, the service still answers its health probe.
    web::http::Request health;
    health.method = "GET";
    health.target = "/health";
    health.remoteAddr = "127.0.0.1";
    health.remotePort = 40001;
    health.parseTarget();
    web::http::Response res;
    router.serve(health, res);
    require(res.status == 200, "the health probe answers after any request");
}

}  // namespace zuv41::fuzz
